// The library's calls against the stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/amazonclouddrive/api/api.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "lib/executor/executor.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::amazonclouddrive::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using clouddrivestandin::FakeCloudDrive;
using clouddrivestandin::kRootID;

// The caller's authorising client: the stand-in's client with the bearer token it issued.
class BearerDoer : public fshttp::Doer {
 public:
  explicit BearerDoer(FakeCloudDrive* f) : f_(f) {}
  // Asks for the token on each request instead of keeping it, so a renewed token takes effect
  // without building a new client.
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    req.header.Set("Authorization", "Bearer " + f_->Token());
    return f_->kit().HTTPClient()->Do(ctx, std::move(req));
  }

 private:
  FakeCloudDrive* f_;
};

// Reads what it is given, then fails (after `fail_after` bytes) or ends.
class ScriptedReader : public io::Reader {
 public:
  // A negative fail_after never fails, and 0 fails on the very first read, before any data.
  ScriptedReader(std::string data, int64_t fail_after) : data_(std::move(data)), fail_after_(fail_after) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Tested before the end of the data, so a limit equal to the data's size gives the error and
    // not a normal end.
    if (fail_after_ >= 0 && pos_ >= static_cast<size_t>(fail_after_)) return {0, errors::New("disk read failed")};
    if (pos_ == data_.size()) return {0, io::ErrEOF()};
    size_t n = std::min(p.size(), data_.size() - pos_);
    // Shortens the read that would cross the limit, so exactly fail_after bytes are delivered
    // before the failure. With 70000 of 100000 bytes, the last good read stops at 70000.
    if (fail_after_ >= 0) n = std::min(n, static_cast<size_t>(fail_after_) - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  int64_t fail_after_;
  size_t pos_ = 0;
};

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeCloudDrive::Start().value();
    client_ = std::make_unique<Client>(std::make_shared<BearerDoer>(fake_.get()));
    client_->MetadataURL = fake_->MetadataURL();
    client_->ContentURL = fake_->ContentURL();
  }
  // Builds the folder from its known id without a request, so it does not disturb the call counts.
  Folder root() { return FolderFromId(kRootID, &client_->Nodes); }
  const Context& ctx() { return ctx_; }

  Context ctx_;
  std::unique_ptr<FakeCloudDrive> fake_;
  std::unique_ptr<Client> client_;
};

TEST_F(CallsTest, AccountCalls) {
  auto info = client_->Account.GetInfo(ctx());
  ASSERT_FALSE(info.err) << info.err.Message();
  EXPECT_EQ(info.value.Status, "ACTIVE");
  fake_->AddFile(kRootID, "f", "12345");
  auto quota = client_->Account.GetQuota(ctx());
  ASSERT_FALSE(quota.err) << quota.err.Message();
  // The space in use is the quota less what is available, here the five bytes of the file just
  // added.
  EXPECT_EQ(*quota.value.Quota - *quota.value.Available, 5u);
  EXPECT_TRUE(quota.value.LastCalculated.has_value());
  auto usage = client_->Account.GetUsage(ctx());
  ASSERT_FALSE(usage.err) << usage.err.Message();
  // The file falls under the "Other" category, with its five bytes and a count of one.
  EXPECT_EQ(usage.value.Other->Total->Bytes, 5u);
  EXPECT_EQ(usage.value.Other->Total->Count, 1u);
}

TEST_F(CallsTest, GetEndpointsMovesOnlyGivenBases) {
  // An empty metadata URL keeps that base; the content base moves.
  const std::string content = fake_->ContentURL();
  // Replaces the working base with another address, so the check below can pass only if
  // GetEndpoints really writes it back.
  client_->ContentURL = "https://127.0.0.1:1/cdproxy/";
  fake_->SetEndpoints("", content);
  auto ep = client_->Account.GetEndpoints(ctx());
  ASSERT_FALSE(ep.err) << ep.err.Message();
  EXPECT_EQ(client_->MetadataURL, fake_->MetadataURL());
  EXPECT_EQ(client_->ContentURL, content);

  // Two new URLs: later calls go to both.
  fake_->SetEndpoints(fake_->URL() + "/drive/v1/./", fake_->URL() + "/cdproxy/./");
  ep = client_->Account.GetEndpoints(ctx());
  ASSERT_FALSE(ep.err);
  EXPECT_EQ(client_->MetadataURL, fake_->URL() + "/drive/v1/./");
  EXPECT_EQ(client_->ContentURL, fake_->URL() + "/cdproxy/./");
  std::string id = fake_->AddFile(kRootID, "f", "data");
  // GetInfo goes to the metadata base and Open to the content base, so the two calls together try
  // both new URLs.
  EXPECT_FALSE(client_->Account.GetInfo(ctx()).err);
  Outcome o = File(NodeFromId(id, &client_->Nodes)).Open(ctx());
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(io::ReadAll(*o.resp->body).value(), "data");

  // A URL that does not parse leaves the base as it was.
  fake_->SetEndpoints("%zz", "https://127.0.0.1:1/x/");
  ep = client_->Account.GetEndpoints(ctx());
  // The bad URL is passed over without an error: the call succeeds and only the base stays as it
  // was.
  ASSERT_FALSE(ep.err);
  EXPECT_EQ(client_->MetadataURL, fake_->URL() + "/drive/v1/./");
}

TEST_F(CallsTest, ServiceRefusalsKeepTheResponse) {
  // Missing or wrong authorisation, unknown parameters, the service's own schedule.
  Client anon(fake_->kit().HTTPClient());
  // Only the metadata base is set, since GetInfo is the one call this client makes.
  anon.MetadataURL = fake_->MetadataURL();
  auto r = anon.Account.GetInfo(ctx());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.resp->status_code, 401);
  EXPECT_THAT(r.err.Message(), HasSubstr("Authorization header is missing"));

  NodeListOptions opts;
  // With null options the path goes out unchanged. An options record would replace the whole
  // query, and "bogus" would not reach the service.
  auto bad = client_->Nodes.listNodes(ctx(), "nodes?bogus=1", nullptr);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.resp->status_code, 400);
  EXPECT_THAT(bad.err.Message(), HasSubstr("Unknown parameter 'bogus'"));

  // With this schedule the first call passes and the second is refused with 429. The response
  // comes back with the error, so a caller can read Retry-After.
  fake_->SetSchedule(2, 0);
  EXPECT_FALSE(client_->Account.GetInfo(ctx()).err);
  r = client_->Account.GetInfo(ctx());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.resp->status_code, 429);
  EXPECT_EQ(r.resp->header.Get("Retry-After"), "1");
  // Switches the schedule off again, so the 401 below can come only from the token.
  fake_->SetSchedule(0, 0);

  // A life of 1 lets one call through, and the next finds the token expired.
  fake_->SetTokenLife(1);
  EXPECT_FALSE(client_->Account.GetInfo(ctx()).err);
  r = client_->Account.GetInfo(ctx());
  EXPECT_EQ(r.resp->status_code, 401);
  EXPECT_THAT(r.err.Message(), HasSubstr("Token has expired"));
  // The same client works again because BearerDoer fetches the current token for each request.
  fake_->RenewToken();
  EXPECT_FALSE(client_->Account.GetInfo(ctx()).err);
}

TEST_F(CallsTest, RootLookupsAndKinds) {
  // This is the first "nodes.list" call. Faults are set by call number, so those at 2 and 3 below
  // meet the next two GetRoot calls.
  auto r = client_->Nodes.GetRoot(ctx());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value->Id, kRootID);
  EXPECT_EQ(r.value->service, &client_->Nodes);

  // Two roots: the first is taken. A page without nodes: "No root found".
  fake_->kit().AddFault("nodes.list", 2, standin::Fault::Status(200, R"({"data":[{"id":"r1","kind":"FOLDER"},{"id":"r2","kind":"FOLDER"}]})"));
  fake_->kit().AddFault("nodes.list", 3, standin::Fault::Status(200, R"({"count":0,"data":[]})"));
  EXPECT_EQ(client_->Nodes.GetRoot(ctx()).value->Id, "r1");
  EXPECT_EQ(client_->Nodes.GetRoot(ctx()).err.Message(), "No root found");

  const std::string d = fake_->AddFolder(kRootID, "a b(1)");
  fake_->AddNode(kRootID, "asset", "ASSET");
  fake_->AddFile(kRootID, "x/y", "z");
  // Three files share one name, which makes the lookup of "x" ambiguous; the message ends with
  // their number.
  for (int i = 0; i < 3; ++i) fake_->AddFile(kRootID, "x", "dup");

  auto n = root().GetNode(ctx(), "a b(1)");
  ASSERT_FALSE(n.err) << n.err.Message();
  EXPECT_EQ(n.value->Id, d);
  // Takes the latest listing request. The name is first escaped for the filter, with backslashes
  // before the blank and the brackets, and the whole filter is then encoded for the query.
  auto sent = fake_->Bodies("nodes.list").back().raw_query;
  EXPECT_THAT(sent, HasSubstr(strings::QueryEscape("parents:\"" + std::string(kRootID) + "\" AND name:\"a\\ b\\(1\\)\"")));
  // A slash needs no filter escape and travels in the query, not in the path, so it does not split
  // the name.
  EXPECT_FALSE(root().GetNode(ctx(), "x/y").err);

  EXPECT_EQ(root().GetNode(ctx(), "none").err, ErrorNodeNotFound());
  EXPECT_EQ(root().GetNode(ctx(), "x").err.Message(), "Too many nodes 'x' found (3)");
  // The lookup is by name alone and the kind is judged afterwards, so a wrong kind gives its own
  // message rather than "Node not found".
  EXPECT_EQ(root().GetFolder(ctx(), "x/y").err.Message(), "Node 'x/y' is not a folder");
  EXPECT_EQ(root().GetFile(ctx(), "a b(1)").err.Message(), "Node 'a b(1)' is not a file");

  auto asset = root().GetNode(ctx(), "asset");
  ASSERT_FALSE(asset.err);
  // A kind that is neither FILE nor FOLDER falls back to the plain node.
  EXPECT_TRUE(std::holds_alternative<NodePtr>(Typed(asset.value)));
  Node lower;
  lower.Kind = "file";
  // The kind is compared exactly, so lower case does not count as a file.
  EXPECT_FALSE(lower.IsFile());
}

TEST_F(CallsTest, WalkNodes) {
  const std::string a = fake_->AddFolder(kRootID, "a");
  fake_->AddFile(a, "b", "bytes");
  const std::string names[] = {"a", "b", "c"};
  // The walk finds "a", then "b", which is a file and cannot contain "c". It stops with "a" as the
  // last folder reached and the two responses of the lookups made, and sends nothing for "c".
  auto w = root().WalkNodes(ctx(), names);
  EXPECT_EQ(w.err.Message(), "Node 'b' is not a folder");
  EXPECT_EQ(w.node->Id, a);
  EXPECT_EQ(w.resps.size(), 2u);

  // With no names the walk ends where it began, without an exchange.
  auto self = root().WalkNodes(ctx(), {});
  EXPECT_FALSE(self.err);
  EXPECT_EQ(self.node->Id, kRootID);
  EXPECT_TRUE(self.resps.empty());

  const std::string two[] = {"a", "b"};
  // The last name may be a file, because only the names before it have to be folders.
  auto found = root().WalkNodes(ctx(), two);
  ASSERT_FALSE(found.err);
  EXPECT_TRUE(found.node->IsFile());
}

TEST_F(CallsTest, ListAllNodesPages) {
  const std::string d = fake_->AddFolder(kRootID, "d");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(fake_->AddFile(d, "f" + std::to_string(i), "x"));
  NodeListOptions opts;
  // Five files at two per page come as 2, 2 and 1, which is three requests.
  opts.Limit = 2;
  auto all = FolderFromId(d, &client_->Nodes).GetAllChildren(ctx(), &opts);
  ASSERT_FALSE(all.err) << all.err.Message();
  ASSERT_EQ(all.value.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all.value[i]->Id, ids[i]);
    EXPECT_EQ(all.value[i]->service, &client_->Nodes);
  }
  EXPECT_TRUE(opts.ReachedEnd());
  EXPECT_EQ(fake_->kit().Count("children.list"), 3);
  // The record has reached its end and is not reset, so reusing it gives an empty success and the
  // count stays at 3.
  auto again = FolderFromId(d, &client_->Nodes).GetAllChildren(ctx(), &opts);
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.value.empty());
  EXPECT_EQ(fake_->kit().Count("children.list"), 3);

  // A page with a next token but no "data" ends the listing there.
  fake_->kit().AddFault("children.list", 5, standin::Fault::Status(200, R"({"nextToken":"page-2"})"));
  // A new record is needed as the first one is at its end. Its pages are calls 4 and 5, and the
  // fault answers call 5, so only the two nodes of call 4 are gathered.
  NodeListOptions fresh;
  fresh.Limit = 2;
  auto cut = client_->Nodes.listAllNodes(ctx(), "nodes/" + d + "/children", &fresh);
  EXPECT_FALSE(cut.err);
  EXPECT_EQ(cut.value.size(), 2u);
  EXPECT_EQ(fresh.StartToken, "page-2");
  EXPECT_EQ(fake_->kit().Count("children.list"), 5);

  // A failure keeps what was gathered and the options as they were.
  fake_->kit().AddFault("children.list", 7, standin::Fault::Status(500, "boom"));
  // Call 6 gives the first page and call 7 fails. The two nodes stay in the value beside the
  // error, and StartToken still points at the page that failed, so a later listing with this
  // record can carry on from there.
  NodeListOptions third;
  third.Limit = 2;
  auto failed = client_->Nodes.listAllNodes(ctx(), "nodes/" + d + "/children", &third);
  EXPECT_EQ(failed.resp->status_code, 500);
  EXPECT_EQ(failed.value.size(), 2u);
  EXPECT_EQ(third.StartToken, "page-2");
  EXPECT_FALSE(third.ReachedEnd());
}

TEST_F(CallsTest, NodeChanges) {
  const std::string d = fake_->AddFolder(kRootID, "d");
  const std::string e = fake_->AddFolder(kRootID, "e");
  const std::string f = fake_->AddFolder(kRootID, "f");
  auto made = FolderFromId(d, &client_->Nodes).CreateFolder(ctx(), "sub");
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_TRUE(made.value->IsFolder());
  EXPECT_EQ(made.value->Parents, std::vector<std::string>{d});
  // A second folder of the same name is a conflict, and the response is kept so the caller can
  // tell 409 from other failures.
  EXPECT_EQ(FolderFromId(d, &client_->Nodes).CreateFolder(ctx(), "sub").resp->status_code, 409);

  // The quotes and angle brackets are escaped in the JSON request and must come back, and be
  // stored, as they were given.
  auto renamed = made.value->Rename(ctx(), "renamed \"<x>\"");
  ASSERT_FALSE(renamed.err) << renamed.err.Message();
  EXPECT_EQ(renamed.value->Name, "renamed \"<x>\"");
  EXPECT_EQ(fake_->Get(*made.value->Id)->name, "renamed \"<x>\"");

  // A reference into the node that made.value shares, so the calls below change that same object.
  Node& n = *made.value.node;
  ASSERT_FALSE(n.AddParent(ctx(), e).err);
  ASSERT_FALSE(n.AddParent(ctx(), f).err);
  EXPECT_EQ(n.Parents, (std::vector<std::string>{d, e, f}));
  // The local list becomes just the new parent, although the service swaps one entry and keeps the
  // others: [d, e, f] turns into [root] here but [d, f, root] there. Parents is therefore not a
  // full picture after this call.
  ASSERT_FALSE(n.ReplaceParent(ctx(), e, kRootID).err);
  EXPECT_EQ(n.Parents, std::vector<std::string>{kRootID});
  EXPECT_EQ(fake_->Get(*n.Id)->parents, (std::vector<std::string>{d, f, kRootID}));

  // Removing a parent the node does not list leaves Parents; one listed twice loses only the first.
  n.Parents = {"p", "q", "p"};
  ASSERT_FALSE(n.RemoveParent(ctx(), "absent").err);
  EXPECT_EQ(n.Parents, (std::vector<std::string>{"p", "q", "p"}));
  ASSERT_FALSE(n.RemoveParent(ctx(), "p").err);
  EXPECT_EQ(n.Parents, (std::vector<std::string>{"q", "p"}));
  // A refused call changes nothing.
  EXPECT_TRUE(n.ReplaceParent(ctx(), "not-a-parent", d).err);
  // The local list changes only after the service has agreed, so the refusal leaves it alone.
  EXPECT_EQ(n.Parents, (std::vector<std::string>{"q", "p"}));

  ASSERT_FALSE(n.Trash(ctx()).err);
  EXPECT_EQ(fake_->Get(*n.Id)->status, "TRASH");
  auto back = n.Restore(ctx());
  ASSERT_FALSE(back.err) << back.err.Message();
  EXPECT_EQ(back.value->Status, "AVAILABLE");
  EXPECT_EQ(back.value->service, &client_->Nodes);
  // The node is no longer in the trash, so a second Restore gives a null node.
  EXPECT_FALSE(n.Restore(ctx()).value);
}

TEST_F(CallsTest, TempURLAndMetadata) {
  const std::string id = fake_->AddFile(kRootID, "f", "content");
  auto node = NodeFromId(id, &client_->Nodes);
  ASSERT_FALSE(node->GetTempURL(ctx()).err);
  EXPECT_EQ(node->TempURL, fake_->TempLink(id));
  // Counts the requests so far, to show that the next call uses the link already held in the node
  // and asks for nothing.
  const int gets = fake_->kit().Count("nodes.get");
  EXPECT_FALSE(node->GetTempURL(ctx()).err);
  EXPECT_EQ(fake_->kit().Count("nodes.get"), gets);

  auto folder = NodeFromId(kRootID, &client_->Nodes);
  EXPECT_EQ(folder->GetTempURL(ctx()).err.Message(), "Couldn't read TempURL");

  auto meta = node->GetMetadata(ctx());
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  // One level deep means four blanks. The size sits inside the content properties, hence eight,
  // and its 7 is the length of "content".
  EXPECT_THAT(*meta, HasSubstr("\n    \"id\": \"" + id + "\""));
  EXPECT_THAT(*meta, HasSubstr("\n        \"size\": 7"));
  Node back;
  // Indenting must not alter the record, so the text is parsed and decoded once more and compared
  // with the node.
  ASSERT_FALSE(DecodeNode(jsonw::Parse(*meta).value(), back));
  EXPECT_EQ(back.ContentProperties->Size, 7u);
  EXPECT_EQ(back.TempURL, node->TempURL);
}

TEST_F(CallsTest, Downloads) {
  const std::string id = fake_->AddFile(kRootID, "f", "abcdef");
  File f(NodeFromId(id, &client_->Nodes));
  // The range counts from 0 and includes both ends, so 1-2 of "abcdef" is "bc". The answer is 206,
  // which lies within 200-299 and so is no error.
  Outcome o = f.OpenHeaders(ctx(), {{"range", "bytes=1-2"}});
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.resp->status_code, 206);
  EXPECT_EQ(io::ReadAll(*o.resp->body).value(), "bc");

  // The temporary link goes through the caller's client with only its headers: no credentials.
  o = f.OpenTempURLHeaders(ctx(), *fake_->kit().HTTPClient(), {{"x-extra", "1"}});
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(io::ReadAll(*o.resp->body).value(), "abcdef");
  auto logged = fake_->kit().Log("templink");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].headers.count("Authorization"), 0u);
  // The name given as "x-extra" is sent in its canonical form.
  EXPECT_EQ(logged[0].headers["X-Extra"], "1");

  // A failure of the caller's client does not show the link.
  fshttp::DoerFunc broken([](const Context&, httpclient::Request req) -> Result<httpclient::Response> {
    // This transport puts the full URL into its error text, so the library has to replace the link
    // before passing the error on.
    return errors::New("Get \"" + req.url + "\": connection refused");
  });
  o = f.OpenTempURL(ctx(), broken);
  ASSERT_TRUE(o.err);
  EXPECT_THAT(o.err.Message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(o.err.Message(), HasSubstr("<temporary link>"));

  // Download creates the file exclusively: an existing path is never written.
  auto dir = std::filesystem::temp_directory_path() / ("acd-dl-" + std::to_string(::getpid()));
  // The process id in the directory's name keeps test runs at the same time from sharing a path.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out").string();
  o = f.Download(ctx(), path);
  ASSERT_FALSE(o.err) << o.err.Message();
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");
  // The second Download must fail while creating the file, so neither a response nor another
  // "content.get" may appear.
  const int before = fake_->kit().Count("content.get");
  o = f.Download(ctx(), path);
  EXPECT_TRUE(o.err);
  EXPECT_FALSE(o.resp);
  EXPECT_EQ(fake_->kit().Count("content.get"), before);
  std::filesystem::remove_all(dir);
}

TEST_F(CallsTest, UploadBodies) {
  // Empty content: the whole form with its exact length, both parts, the content part empty.
  io::StringReader empty("");
  auto put = root().Put(ctx(), empty, "a\"b");
  ASSERT_FALSE(put.err) << put.err.Message();
  EXPECT_EQ(put.value->Name, "a\"b");
  EXPECT_EQ(put.value->service, &client_->Nodes);
  auto got = fake_->Bodies("content.upload").back();
  EXPECT_EQ(got.content_length, static_cast<int64_t>(got.body.size()));
  // Cuts off the fixed start of the content type and keeps the boundary, which is 60 characters
  // because each of the 30 random bytes gives two hexadecimal digits.
  const std::string boundary = got.content_type.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  // The quote in the name is escaped twice for different reasons: by JSON in the metadata and by
  // the quoted file name in the content part. The empty content leaves the blank line after its
  // headers followed directly by the line break of the closing boundary.
  EXPECT_EQ(got.body, "--" + boundary + "\r\n" +
                          "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                          "{\"name\":\"a\\\"b\",\"kind\":\"FILE\",\"parents\":[\"" + kRootID + "\"]}\r\n" +
                          "--" + boundary + "\r\n" +
                          "Content-Disposition: form-data; name=\"content\"; filename=\"a\\\"b\"\r\n" +
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(got.raw_query, "suppress=deduplication");

  // One byte: no declared length (streamed).
  io::StringReader one("x");
  // The size of 99 is ignored. Were it declared as the length, it would not match the one byte
  // sent.
  put = root().PutSized(ctx(), one, 99, "one");
  ASSERT_FALSE(put.err) << put.err.Message();
  got = fake_->Bodies("content.upload").back();
  EXPECT_EQ(got.content_length, -1);
  EXPECT_EQ(fake_->Get(*put.value->Id)->content, "x");

  // Overwrite: the content part alone, under the node's name; a fresh boundary.
  io::StringReader fresh("new content");
  // Uses the node returned by Put, since the file name of the content part comes from that node's
  // Name, here "one".
  auto ow = put.value.Overwrite(ctx(), fresh);
  ASSERT_FALSE(ow.err) << ow.err.Message();
  got = fake_->Bodies("content.overwrite").back();
  EXPECT_THAT(got.body, Not(HasSubstr("name=\"metadata\"")));
  EXPECT_THAT(got.body, HasSubstr("name=\"content\"; filename=\"one\""));
  // The content type carries the boundary, so comparing the two shows that each upload makes its
  // own.
  EXPECT_NE(got.content_type, fake_->Bodies("content.upload").back().content_type);
  EXPECT_EQ(fake_->Get(*put.value->Id)->content, "new content");

  io::StringReader nothing("");
  // Empty content takes the in-memory path for an overwrite too, with an exact length, and leaves
  // the stored file empty.
  ASSERT_FALSE(put.value.Overwrite(ctx(), nothing).err);
  got = fake_->Bodies("content.overwrite").back();
  EXPECT_EQ(got.content_length, static_cast<int64_t>(got.body.size()));
  EXPECT_EQ(fake_->Get(*put.value->Id)->content, "");
}

TEST_F(CallsTest, UploadFailures) {
  // A first read that fails: its error, nothing sent.
  ScriptedReader first("data", 0);
  // The failure appears before a request is made, so there is no response and the upload count
  // stays at 0.
  auto put = root().Put(ctx(), first, "f");
  EXPECT_EQ(put.err.Message(), "disk read failed");
  EXPECT_FALSE(put.resp);
  EXPECT_EQ(fake_->kit().Count("content.upload"), 0);

  // A read failing mid-way: the form lacks its closing boundary, which the service refuses...
  const std::string big(100000, 'q');
  // Gives 70000 of the 100000 bytes and then fails, when part of the form may already be on its
  // way.
  ScriptedReader mid(big, 70000);
  put = root().Put(ctx(), mid, "f");
  ASSERT_TRUE(put.err);
  // The service's refusal takes precedence here: the error is that of the 400 answer, not the
  // reader's "disk read failed".
  EXPECT_EQ(put.resp->status_code, 400);
  EXPECT_THAT(put.err.Message(), HasSubstr("no closing boundary"));

  // ...and when the service accepts it anyway, the read error is the result.
  fake_->kit().AddFault("content.upload", 2, standin::Fault::Status(201, R"({"id":"x","kind":"FILE"})"));
  ScriptedReader again(big, 70000);
  // Only the second upload to reach the service, because the one that failed on its first read
  // sent nothing; this is why the fault is set for call 2.
  put = root().Put(ctx(), again, "f");
  EXPECT_EQ(put.err.Message(), "disk read failed");
  EXPECT_EQ(put.resp->status_code, 201);
  // The 201 answer held a usable node, but it is dropped, since the service did not get the whole
  // content.
  EXPECT_FALSE(put.value.node);

  // A local file that cannot be opened: no request.
  auto up = root().Upload(ctx(), "/nonexistent/for/sure", "f");
  EXPECT_TRUE(up.err);
  // Still the two uploads made earlier in this test.
  EXPECT_EQ(fake_->kit().Count("content.upload"), 2);

  // A large local file streams through.
  auto path = std::filesystem::temp_directory_path() / ("acd-up-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so everything is written to disk before Upload opens the
    // file.
    std::ofstream out(path);
    out << std::string(3 << 20, 'z');
  }
  up = root().Upload(ctx(), path.string(), "big");
  // Removed before the checks, so the 3 MiB file does not stay behind when one of them fails.
  std::filesystem::remove(path);
  ASSERT_FALSE(up.err) << up.err.Message();
  EXPECT_EQ(fake_->Get(*up.value->Id)->content.size(), 3u << 20);
}

TEST_F(CallsTest, ChangesFeed) {
  // The options' wire form: absent as null, IncludePurged as the string "true".
  auto feed = client_->Changes.GetChanges(ctx(), nullptr);
  ASSERT_FALSE(feed.err) << feed.err.Message();
  // Null options are sent as the JSON value null, followed by the line feed that ends every JSON
  // body.
  EXPECT_EQ(fake_->Bodies("changes").back().body, "null\n");
  ChangesOptions purged;
  purged.IncludePurged = true;
  ASSERT_FALSE(client_->Changes.GetChanges(ctx(), &purged).err);
  // Fields at their zero value are left out, so only the one that was set appears.
  EXPECT_EQ(fake_->Bodies("changes").back().body, "{\"includePurged\":\"true\"}\n");

  // The service's own feed, one set of at most two nodes at a time, resumed from a checkpoint.
  fake_->SetChangeSetSize(2);
  for (int i = 0; i < 3; ++i) fake_->AddFolder(kRootID, "c" + std::to_string(i));
  feed = client_->Changes.GetChanges(ctx(), &purged);
  ASSERT_FALSE(feed.err);
  ASSERT_EQ(feed.value.size(), 3u);
  EXPECT_EQ(feed.value[0].Nodes.size(), 2u);
  EXPECT_EQ(feed.value[0].Nodes[0].service, nullptr);
  EXPECT_TRUE(feed.value.back().End);
  ChangesOptions from;
  // Resuming after the second of three sets leaves just the closing one, marked End.
  from.Checkpoint = feed.value[1].Checkpoint;
  feed = client_->Changes.GetChanges(ctx(), &from);
  ASSERT_FALSE(feed.err);
  ASSERT_EQ(feed.value.size(), 1u);
  EXPECT_TRUE(feed.value[0].End);

  struct Case {
    std::string body;
    int calls;
    bool fails;
  } cases[] = {
      {"{\"checkpoint\":\"1\",\"nodes\":[]}\n{\"checkpoint\":\"2\"}\n{\"end\":true}\n", 3, false},
      {"", 0, false},
      {"{\"checkpoint\":\"1\"}\n{\"checkpoint\":\"2\",\"nod", 2, true},
      {"{\"checkpoint\":\"1\"}\nnot json", 2, true},
  };
  for (const auto& c : cases) {
    // Covers a complete feed, an empty one (no calls and no error), one cut inside its second
    // value and one that turns into something other than JSON. In both bad cases the callback runs
    // once for the good set and once more with the decoding error.
    fake_->SetChangesBody(c.body);
    int calls = 0;
    Error handed;
    Outcome o = client_->Changes.GetChangesFunc(ctx(), nullptr, [&](ChangeSet, Error err) {
      ++calls;
      handed = err;
      // Returning the error is what ends the feed with it; the call's result must then equal the
      // last error handed over, and both are empty when all went well.
      return err;
    });
    EXPECT_EQ(calls, c.calls) << c.body;
    EXPECT_EQ(static_cast<bool>(o.err), c.fails) << c.body;
    EXPECT_EQ(o.err, handed) << c.body;
    // The status was good in each case, as the failures arise later, while the body is decoded.
    EXPECT_EQ(o.resp->status_code, 200);
  }
}

TEST_F(CallsTest, ChangesChannel) {
  fake_->SetChangesBody("{\"checkpoint\":\"1\"}\n{\"end\":true}\n");
  // The receiver below must run in another task, because GetChangesChan waits until each set has
  // been taken and would otherwise block this thread.
  Channel<ChangeSet> ch;
  std::vector<ChangeSet> got;
  // Room for one value lets the receiving task finish without waiting for this thread, and the
  // shared pointer captured by value keeps the channel alive for as long as the task needs it.
  auto done = std::make_shared<Channel<bool>>(1);
  ASSERT_FALSE(Executor::Default().Submit([&, done] {
    while (auto cs = ch.Recv()) got.push_back(std::move(*cs));
    done->Send(true);
  }));
  // The receiver's loop ends only because this call closes the channel when it returns.
  Outcome o = client_->Changes.GetChangesChan(ctx(), nullptr, ch);
  EXPECT_FALSE(o.err);
  // Waits for the receiver to finish before "got" is read, since the other task fills it without a
  // lock.
  ASSERT_TRUE(done->Recv());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].End);

  // A refusal before any change set still closes the channel.
  fake_->kit().AddFault("changes", 2, standin::Fault::Status(503, "busy"));
  Channel<ChangeSet> refused;
  // No receiver is needed this time: the refusal comes before any set is sent, so nothing can
  // block.
  o = client_->Changes.GetChangesChan(ctx(), nullptr, refused);
  EXPECT_EQ(o.resp->status_code, 503);
  EXPECT_TRUE(refused.Closed());
  EXPECT_FALSE(refused.Recv().has_value());
}

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive::api
