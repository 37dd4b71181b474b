// The jottacloud backend's registration and its configuration dialog: machine specific key,
// password grant (with the SMS code), device and mountpoint.
#include <chrono>
#include <cstdio>

#include "backend/jottacloud/api/api.h"
#include "backend/jottacloud/jottacloud.h"
#include "backend/jottacloud/jottacloud_impl.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::jottacloud {
namespace {

// Writes by length, since a string_view need not be terminated. The flush is needed for prompts
// such as "Username> ", which have no newline and could otherwise stay in the buffer while
// ReadLine waits.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Starts from the build's own client and replaces the id and the secret separately, each only when
// the setting is present and not empty.
oauthutil::OAuthConfig configFor(const configmap::Getter& m) {
  oauthutil::OAuthConfig c = internal::OAuthConfig();
  if (auto id = m.Get("client_id"); id && !id->empty()) c.ClientID = *id;
  if (auto secret = m.Get("client_secret"); secret && !secret->empty()) {
    // The setting holds the obscured form that Config stores, so it is revealed before use.
    // Reading *plain afterwards relies on Fatalf not returning.
    Result<std::string> plain = obscure::Reveal(*secret);
    if (!plain.ok()) stdlog::Fatalf("Failed to reveal client_secret: %v", plain.error());
    c.ClientSecret = *plain;
  }
  return c;
}

Result<api::DeviceRegistrationResponse> registerDevice(const Context& ctx, rest::Client& client) {
  const std::string token = internal::RegistrationToken();
  // Checked before anything is sent, so a build without the token gets a clear message instead of
  // a refused request.
  if (token.empty()) {
    return errors::New("this build has no device registration token (ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN)");
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The id is seeded with the current time in nanoseconds, so each registration starts from a new
  // seed.
  const std::string device_id =
      internal::deviceID(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  fs::Debugf(nullptr, "Trying to register device '%s'", device_id);
  // The length is passed by pointer, so this zero states an empty body explicitly. The variable
  // has to live until CallJSON returns.
  int64_t none = 0;
  rest::Opts opts{.Method = "POST",
                  .RootURL = internal::APIURL() + "auth/v1/register",
                  .ContentType = "application/x-www-form-urlencoded",
                  .ContentLength = &none,
                  .Secret = true};
  opts.ExtraHeaders["Authorization"] = "Bearer " + token;
  opts.Parameters["device_id"] = {device_id};
  api::DeviceRegistrationResponse reply;
  rest::CallResult res = client.CallJSON(ctx, &opts, nullptr, &reply);
  if (res.err) return res.err;
  return reply;
}

// The password grant. The password goes in the form body of a request marked secret, never in
// the URL, so neither dumps nor the errors of failed requests show it.
rest::CallResult passwordGrant(const Context& ctx, rest::Client& client, const oauthutil::OAuthConfig& config,
                               const std::string& username, const std::string& password, const std::string& otp,
                               api::TokenJSON& reply) {
  // Each value is escaped by itself, so that a character with a meaning in forms cannot split a
  // field: the password "a&b" is sent as "a%26b".
  std::string form = "grant_type=PASSWORD&password=" + strings::QueryEscape(password) +
                     "&username=" + strings::QueryEscape(username) +
                     "&client_id=" + strings::QueryEscape(config.ClientID) +
                     "&client_secret=" + strings::QueryEscape(config.ClientSecret);
  // Must be taken before the body is built below, because the move leaves form with unspecified
  // contents.
  int64_t length = static_cast<int64_t>(form.size());
  rest::Opts opts{.Method = "POST",
                  .RootURL = config.AuthURL,
                  .Body = std::make_shared<io::StringReader>(std::move(form)),
                  .ContentType = "application/x-www-form-urlencoded",
                  .ContentLength = &length,
                  .Secret = true};
  // The first attempt passes an empty code and sends no such header. Only the repeat after the SMS
  // prompt carries it.
  if (!otp.empty()) opts.ExtraHeaders["X-Jottacloud-Otp"] = otp;
  return client.CallJSON(ctx, &opts, nullptr, &reply);
}

// Tries the password alone first, and asks for a code only if the service's reply demands one.
// There is a single repeat: if that fails too, its error is returned without another prompt.
Result<oauthutil::Token> doAuth(const Context& ctx, rest::Client& client, const oauthutil::OAuthConfig& config,
                                const std::string& username, const std::string& password) {
  api::TokenJSON reply;
  rest::CallResult res = passwordGrant(ctx, client, config, username, password, "", reply);
  // A failed request may have no response at all, for example when the connection breaks, so resp
  // is tested before its header is read.
  if (res.err && res.resp && res.resp->header.Get("X-JottaCloud-OTP") == "required; SMS") {
    out("This account uses 2 factor authentication you will receive a verification code via SMS.\n");
    out("Enter verification code> ");
    std::string code = config::ReadLine();
    // The code may be typed with dashes: "123-456" is sent as "123456".
    std::erase(code, '-');
    // Starts the second decode from an empty record, so nothing from the refused attempt can end
    // up in the token.
    reply = api::TokenJSON();
    res = passwordGrant(ctx, client, config, username, password, code, reply);
  }
  if (res.err) return res.err;
  oauthutil::Token t;
  t.AccessToken = reply.AccessToken;
  t.TokenType = reply.TokenType;
  t.RefreshToken = reply.RefreshToken;
  // The service gives a lifetime, not a moment, so the expiry is counted from the local clock:
  // 3600 means one hour from now. If the lifetime is missing it counts as 0, and the token is due
  // for renewal at once.
  t.Expiry = Time::Now().Add(std::chrono::seconds(reply.ExpiresIn));
  return t;
}

struct Choice {
  std::string device, mountpoint;
};

// Needs both clients: the JSON API supplies the username, and the file service's paths are built
// from it.
Result<Choice> setupMountpoint(const Context& ctx, rest::Client& srv, rest::Client& api_srv) {
  ZX_ASSIGN_OR_RETURN(api::CustomerInfo cust, impl::getCustomerInfo(ctx, api_srv));
  ZX_ASSIGN_OR_RETURN(api::DriveInfo drive, impl::getDriveInfo(ctx, srv, cust.Username));
  std::vector<std::string> devices;
  for (const api::JottaDevice& d : drive.Devices) devices.push_back(d.Name);
  out("Please select the device to use. Normally this will be Jotta\n");
  Choice c;
  c.device = config::Choose("Devices", devices, {}, false);
  // The mountpoints are taken from the device's own document, requested by a path such as
  // "alice/Jotta", and not from the drive listing, which is used for the names alone.
  ZX_ASSIGN_OR_RETURN(api::JottaDevice dev, impl::getDeviceInfo(ctx, srv, cust.Username + "/" + c.device));
  if (dev.MountPoints.empty()) return errors::New("no mountpoints for selected device");
  std::vector<std::string> mountpoints;
  for (const api::JottaMountPoint& mp : dev.MountPoints) mountpoints.push_back(mp.Name);
  out("Please select the mountpoint to user. Normally this will be Archive\n");
  c.mountpoint = config::Choose("Mountpoints", mountpoints, {}, false);
  return c;
}

}  // namespace

// The steps depend on their order: the client key is settled first, the login uses that key, and
// the mountpoint dialog uses the token from the login. Failures end the program through Fatalf,
// and settings made before that point have already been written to m.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  if (auto token = m->Get("token"); token && !token->empty()) {
    out("Already have a token - refresh?\n");
    // Any answer but yes ends the whole dialog here, so the device and mountpoint questions are
    // not reached either.
    if (config::Command({"yYes", "nNo"}) != 'y') return;
  }
  // A client without OAuth, since registration and login both happen before there is a token.
  auto plain = rest::NewClient(fshttp::NewClient(*fs::GetConfig()));

  // Decides only which explanation is shown. The question and what follows from the answer are the
  // same in both cases.
  const bool builtin = !internal::OAuthConfig().ClientID.empty();
  if (builtin) {
    out("\nDo you want to create a machine specific API key?\n\n"
        "Zorvex has it's own Jottacloud API KEY which works fine as long as one only uses zorvex on a "
        "single machine. When you want to use zorvex with this account on more than one machine it's "
        "recommended to create a machine specific API key. These keys can NOT be shared between machines.\n\n");
  } else {
    out("\nDo you want to create a machine specific API key?\n\n"
        "This build has no Jottacloud API key of its own: without a machine specific key, client_id "
        "and client_secret must already be set for this remote. These keys can NOT be shared between "
        "machines.\n\n");
  }
  if (config::Command({"yYes", "nNo"}) == 'y') {
    Result<api::DeviceRegistrationResponse> reg = registerDevice(ctx, *plain);
    if (!reg.ok()) stdlog::Fatalf("Failed to register device: %v", reg.error());
    m->Set("client_id", reg->ClientID);
    // Stored obscured because configFor reveals it again. A plain value here would not survive
    // that step.
    m->Set("client_secret", obscure::MustObscure(reg->ClientSecret));
  }
  // Runs after the registration, so that a key just created counts. Without one, the id must come
  // from the build or from existing settings.
  if (Error err = oauthutil::CheckClient(internal::OAuthConfig(), *m, /*need_secret=*/false)) {
    stdlog::Fatalf("Failed to get oauth token: %s", err);
  }
  // Has to follow the Set calls above, because it reads the client id and secret back from m.
  const oauthutil::OAuthConfig config = configFor(*m);

  out("Username> ");
  const std::string username = config::ReadLine();
  const std::string password =
      config::GetPassword("Your Jottacloud password is only required during setup and will not be stored.");

  Result<oauthutil::Token> token = doAuth(ctx, *plain, config, username, password);
  if (!token.ok()) stdlog::Fatalf("Failed to get oauth token: %s", token.error());
  // The token is saved before the optional questions, so declining them still leaves a finished
  // login.
  if (Error err = oauthutil::PutToken(name, *m, *token, true)) stdlog::Fatalf("Error while saving token: %s", err);
  // The settings map the dialog was given reads the new token too (the OAuth client below).
  if (Result<std::string> text = oauthutil::EncodeToken(*token); text.ok()) m->Set("token", *text);

  out("\nDo you want to use a non standard device/mountpoint e.g. for accessing files uploaded using the "
      "official Jottacloud client?\n\n");
  if (config::Command({"yYes", "nNo"}) != 'y') return;
  // Taken only now, so that the settings include the new token and any new client key.
  Result<configmap::MapperPtr> settings = impl::RevealedSettings(m);
  if (!settings.ok()) stdlog::Fatalf("Failed to load oAuthClient: %s", settings.error());
  Result<oauthutil::AuthClient> client =
      oauthutil::NewClientWithBaseClient(name, *settings, internal::OAuthConfig(), impl::BaseClient());
  if (!client.ok()) stdlog::Fatalf("Failed to load oAuthClient: %s", client.error());
  // Both service clients share one authorised client and therefore one token.
  auto srv = impl::FileServiceClient(client->client);
  auto api_srv = impl::APIClient(client->client);
  Result<Choice> c = setupMountpoint(ctx, *srv, *api_srv);
  if (!c.ok()) stdlog::Fatalf("Failed to setup mountpoint: %s", c.error());
  // Written only once both choices are made, so a failure in between does not leave a new device
  // paired with an old mountpoint.
  m->Set("device", c->device);
  m->Set("mountpoint", c->mountpoint);
}

fs::RegInfo* Register() {
  // The static local makes registration happen once, on the first call, even with several threads.
  // Later calls return the same pointer. Both size limits default to 10 << 20, which is 10485760
  // bytes or 10 MiB.
  static fs::RegInfo* info = fs::Register({
      .Name = "jottacloud",
      .Description = "JottaCloud",
      .NewFs = NewFs,
      .Config = Config,
      .Options =
          {
              {.Name = "md5_memory_limit",
               .Help = "Files bigger than this will be cached on disk to calculate the MD5 if required.",
               .Default = fs::SizeSuffix(10LL << 20),
               .Advanced = true},
              {.Name = "hard_delete",
               .Help = "Delete files permanently rather than putting them into the trash.",
               .Default = false,
               .Advanced = true},
              {.Name = "unlink",
               .Help = "Remove existing public link to file/folder with link command rather than creating.\n"
                       "Default is false, meaning link command will create or retrieve public link.",
               .Default = false,
               .Advanced = true},
              {.Name = "upload_resume_limit",
               .Help = "Files bigger than this can be resumed if the upload fail's.",
               .Default = fs::SizeSuffix(10LL << 20),
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::jottacloud
