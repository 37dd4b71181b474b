// A folder of photos copied into an album of a google photos remote on the stand-in service,
// listed, copied back and compared, then deleted from the album, as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/googlephotos/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

TEST(GooglePhotosCLI, CopyIntoAnAlbumListCopyBackAndDelete) {
  auto fake = photosstandin::FakePhotos::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  const std::string dir = TempDir();
  const std::string src = dir + "/photos";
  std::filesystem::create_directories(src);
  for (int i = 0; i < 12; i++) {
    std::ofstream(src + "/IMG_" + std::to_string(1000 + i) + ".jpg")
        << std::string(static_cast<size_t>(1000 + i * 977), static_cast<char>('a' + i));
  }
  const std::string conf = dir + "/zorvex.conf";
  std::ofstream(conf) << "[photos]\ntype = google photos\nclient_id = standin-client\nclient_secret = standin-secret\n"
                      << "token_url = " << (*fake)->URL() << "/oauth/token\ntoken = " << (*fake)->TokenJSON() << "\n";
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_GPHOTOS_API", (*fake)->APIURL()},
                                                  {"ZORVEX_TEST_GPHOTOS_DISCOVERY", (*fake)->DiscoveryURL()}};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", conf, "--ca-cert", certs->ca_file});
    return Zorvex(args, env);
  };

  Outcome up = with({"copy", src, "photos:album/Trip"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ((*fake)->kit().Count("albums.create"), 1);
  EXPECT_EQ((*fake)->kit().Count("uploads"), 12);
  Outcome lsf = with({"lsf", "photos:album/Trip"});
  ASSERT_EQ(lsf.status, 0) << lsf.err;
  for (int i = 0; i < 12; i++) EXPECT_THAT(lsf.out, HasSubstr("IMG_" + std::to_string(1000 + i) + ".jpg\n"));
  Outcome top = with({"lsf", "photos:"});
  EXPECT_EQ(top.out, "album/\nmedia/\nshared-album/\nupload/\n");  // lsf sorts

  Outcome down = with({"copy", "photos:album/Trip", dir + "/back"});
  ASSERT_EQ(down.status, 0) << down.err;
  Outcome diff = Program({"diff", "-r", src, dir + "/back"});
  EXPECT_EQ(diff.status, 0) << diff.out;

  Outcome del = with({"delete", "photos:album/Trip"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(with({"lsf", "photos:album/Trip"}).out, "");
  // The items stay in the library.
  Outcome all = with({"lsf", "photos:media/all"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 12) << all.out;
  // Uploads into a shared album or a date folder are refused and send nothing.
  (*fake)->AddAlbum("Theirs", true, false);
  Outcome refused = with({"copyto", src + "/IMG_1000.jpg", "photos:media/by-year/2019/x.jpg"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("can't upload files here"));
  EXPECT_EQ((*fake)->kit().Count("uploads"), 12);
}

}  // namespace
}  // namespace zorvex::e2e
