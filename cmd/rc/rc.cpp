/*
 * Turns command-line arguments into one remote-control call and prints what comes back. RunCommand
 * first has parseFlags settle the connection settings, then goes to list when there are no
 * arguments and to run otherwise. Both hand a path and parameters to doCall, which picks
 * LoopbackCall or HTTPCall and returns reply and error side by side. The settings live in the
 * single object behind flags(), which the command's flags write to and the other functions read.
 * parseFlags has to come before an HTTP call, because the request address is a plain joining of
 * URL and path.
 */
#include "cmd/rc/rc.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "cmd/cmd.h"
#include "fs/config_info.h"
#include "fs/fshttp/fshttp.h"
#include "fs/rc/registry.h"
#include "lib/flags/flag_set.h"
#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"

namespace zorvex::cmd::rc {
namespace {

namespace rcreg = ::zorvex::rc;

constexpr const char* kLong = R"(
This runs a command against a running zorvex. The zorvex that is running must have been started
with the --rc flag, or be "zorvex rcd".

Use --url to give the address of its remote-control server ("http://localhost:5572/" by default).
An address of the form ":port" is taken as that port on the local host, and one of the form
"host:port" as plain HTTP to that host and port.

Use --user and --pass to give the user name and password the server asks for. The remote-control
flags --rc-addr, --rc-user and --rc-pass are read as well, and win over --url, --user and --pass
when given.

Give the call's parameters as parameter=value arguments. The result is printed as a JSON object.

Use --json to pass a whole JSON object as the parameters instead of key=value arguments: it is
the only way to pass values other than texts (numbers, lists, objects).

Use --loopback to run the call inside this zorvex instead of sending it to a server. This helps to
try calls out without a server.

Run "zorvex rc" without arguments to list the calls that are available.
)";

// Base64 gives 4 characters for each started group of 3 bytes, so 5 bytes need 4 * ((5 + 2) / 3) =
// 8. EVP_EncodeBlock also writes a closing NUL that its result does not count; it lands on the
// string's own terminator.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A string is returned as it stands; FormatValue is kept for the other kinds.
std::string Text(const rcreg::Value& v) {
  return v.is_string() ? v.get<std::string>() : rcreg::FormatValue(v);
}

CallResult LoopbackCall(const std::string& path, const rcreg::Params* in) {
  // Holding the shared pointer keeps the entry alive while its function runs.
  std::shared_ptr<const rcreg::Call> call = rcreg::CallRegistry().Get(path);
  if (!call) return {std::nullopt, Errorf("method %q not found", path)};
  // The call gets its own copy of the parameters, and an empty set when in is null.
  Result<rcreg::Params> out = call->Fn(Context(), in != nullptr ? *in : rcreg::Params());
  if (!out.ok()) return {std::nullopt, errors::Wrap(out.error(), "loopback call failed")};
  rcreg::Params reshaped;
  if (Error err = rcreg::Reshape(reshaped, *out)) return {std::nullopt, errors::Wrap(err, "loopback reshape failed")};
  return {std::move(reshaped), Error()};
}

CallResult HTTPCall(const std::string& path, const rcreg::Params* in) {
  const Flags& f = flags();
  std::shared_ptr<fshttp::Client> client = fshttp::NewClient(*fs::GetConfig());

  // JSON null stands for "no parameters"; a non-null but empty set is encoded from its own value
  // instead.
  std::string body = "null";
  if (in != nullptr) {
    auto encoded = jsonw::Marshal(in->ToValue());
    if (!encoded.ok()) return {std::nullopt, errors::Wrap(encoded.error(), "failed to encode JSON")};
    body = std::move(*encoded);
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = f.url + path;
  req.header.Set("Content-Type", "application/json");
  // Either half is enough to send the header: user "me" without a password encodes "me:".
  if (!f.authUser.empty() || !f.authPass.empty()) {
    req.header.Set("Authorization", "Basic " + Base64(f.authUser + ":" + f.authPass));
  }
  // The length has to be taken before the next statement moves the body away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<io::StringReader>(std::move(body));

  auto sent = client->Do(Context(), std::move(req));
  if (!sent.ok()) return {std::nullopt, errors::Wrap(sent.error(), "connection failed")};
  httpclient::Response resp = std::move(*sent);

  CallResult result;
  if (resp.status_code != 200) {
    auto text = io::ReadAll(*resp.body);
    // When the error body can't be read, the message of that read failure is shown in its place.
    std::string shown = text.ok() ? *text : text.error().Message();
    result.err = Errorf("Failed to read rc response: %s: %s", resp.status, strings::TrimUnicodeSpace(shown));
  } else {
    auto text = io::ReadAll(*resp.body);
    // A failed read is passed on as if decoding had failed, so both come out under the one "failed
    // to decode JSON" prefix.
    Result<rcreg::Params> decoded = text.ok() ? rcreg::ParseParams(*text) : Result<rcreg::Params>(text.error());
    if (!decoded.ok()) {
      result.err = errors::Wrap(decoded.error(), "failed to decode JSON");
    } else {
      result.reply = std::move(*decoded);
    }
  }
  // The body is closed on success and on failure alike. An earlier error wins over the one from
  // closing, and a reply already decoded stays in the result.
  if (Error err = resp.body->Close(); err && !result.err) result.err = err;
  return result;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  // The huge upper bound means that the number of key=value arguments is in practice not limited.
  CheckArgs(0, 1000000000, c, args);
  Run(false, false, c, [&]() -> Error {
    parseFlags();
    if (args.empty()) return list();
    return run(args);
  });
}

}  // namespace

Flags& flags() {
  static auto* f = new Flags();
  return *f;
}

command::Command& RcCommand() {
  // The initializer runs once, so the flags are registered a single time however often the command
  // is asked for.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "rc commands parameter",
        .Short = "Run a command against a running zorvex.",
        .Long = kLong,
        .Run = RunCommand,
    });
    // The flag set keeps pointers to these fields, which stay valid because the object is never
    // destroyed.
    Flags& f = flags();
    flags::FlagSet* fl = cmd->Flags();
    fl->BoolVarP(&f.noOutput, "no-output", "", false, "If set don't output the JSON result.");
    fl->StringVarP(&f.url, "url", "", "http://localhost:5572/", "URL to connect to zorvex remote control.");
    // The input may carry passwords (the parameters of "config/create", say): not logged.
    fl->StringVarP(&f.jsonInput, "json", "", "", "Input JSON - use instead of key=value args.")->Secret = true;
    fl->StringVarP(&f.authUser, "user", "", "", "Username to use to zorvex remote control.");
    fl->StringVarP(&f.authPass, "pass", "", "", "Password to use to connect to zorvex remote control.")->Secret = true;
    fl->BoolVarP(&f.loopback, "loopback", "", false, "If set connect to this zorvex instance not via HTTP.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&RcCommand()); }

// A flag that is not registered, or that still has its default, leaves *target alone. Testing
// Changed rather than the value keeps a default --rc-addr from overriding --url.
void setAlternateFlag(std::string_view flag_name, std::string* target) {
  const flags::Flag* flag = flags::CommandLine().Lookup(flag_name);
  if (flag != nullptr && flag->Changed) *target = flag->Value->String();
}

void parseFlags() {
  Flags& f = flags();
  setAlternateFlag("rc-addr", &f.url);
  setAlternateFlag("rc-user", &f.authUser);
  setAlternateFlag("rc-pass", &f.authPass);
  if (f.url.starts_with(":")) f.url = "localhost" + f.url;
  if (!f.url.starts_with("http:") && !f.url.starts_with("https:")) f.url = "http://" + f.url;
  if (!f.url.ends_with("/")) f.url += "/";
}

// Needs at least one argument, as at(0) throws on an empty list; RunCommand sends that case to
// list.
Error run(const std::vector<std::string>& args) {
  const Flags& f = flags();
  std::string_view path = args.at(0);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  rcreg::Params in;
  // An empty --json counts as not given, so the key=value arguments are used.
  if (!f.jsonInput.empty()) {
    if (args.size() > 1) return errors::New("can't use --json and parameters together");
    auto parsed = rcreg::ParseParams(f.jsonInput);
    if (!parsed.ok()) return errors::Wrap(parsed.error(), "bad --json input");
    in = std::move(*parsed);
  } else {
    for (size_t i = 1; i < args.size(); i++) {
      const std::string& arg = args[i];
      // The split is at the first "=", so "k=v=w" gives key "k" with value "v=w", and "e=" gives
      // an empty value.
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) return Errorf("no '=' found in parameter %q", arg);
      // Values are stored as strings, "a=1" as "1" and not as a number. A repeated key overwrites
      // the earlier one.
      in[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }

  CallResult res = doCall(std::string(path), &in);
  // Printing comes before the error is returned, so a reply whose connection failed to close is
  // still shown. If the printing fails, that error is returned instead of the call's.
  if (res.reply && !f.noOutput) {
    if (Error err = rcreg::WriteJSON(RcCommand().OutOrStdout(), *res.reply)) {
      return errors::Wrap(err, "failed to output JSON");
    }
  }
  return res.err;
}

Error list() {
  CallResult res = doCall("rc/list", nullptr);
  if (res.err) return errors::Wrap(res.err, "failed to list");
  const rcreg::Params empty;
  // A missing reply is treated as an empty one and ends in "bad JSON" just below.
  const rcreg::Params& reply = res.reply ? *res.reply : empty;
  auto found = reply.find("commands");
  if (found == reply.end() || !found->second.is_array()) return errors::New("bad JSON");
  io::Writer& out = RcCommand().OutOrStdout();
  for (const rcreg::Value& entry : found->second) {
    if (!entry.is_object()) return errors::New("bad JSON");
    // A missing key gives an empty text rather than an error, so an entry without "Help" is still
    // listed.
    auto field = [&](const char* key) { return entry.contains(key) ? Text(entry.at(key)) : std::string(); };
    std::string text = gofmt::Sprintf("### %s: %s {#%s}\n\n", field("Path"), field("Title"), field("Path"));
    text += field("Help") + "\n\n";
    // The kind is tested before get<bool>, so an AuthRequired that is absent or not a boolean
    // counts as not required.
    if (entry.contains("AuthRequired") && entry.at("AuthRequired").is_boolean() && entry.at("AuthRequired").get<bool>()) {
      text += "Authentication is required for this call.\n\n";
    }
    // Writing entry by entry means a failed write stops the listing at once.
    ZX_RETURN_IF_ERROR(out.Write(io::AsBytes(text)).err);
  }
  return Error();
}

// With --loopback the URL, user and password are not used at all.
CallResult doCall(const std::string& path, const rcreg::Params* in) {
  if (flags().loopback) return LoopbackCall(path, in);
  return HTTPCall(path, in);
}

}  // namespace zorvex::cmd::rc
