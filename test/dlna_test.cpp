// `serve dlna` as players and tools see it. The server announces itself on every interface that
// can multicast, so every run happens inside a network namespace of its own (`unshare --net`, as
// root) with only the loopback interface, set up for multicast: nothing leaves the sandbox. The
// peers are gssdp-discover, socat with raw M-SEARCH requests, python3 listening to the group,
// curl and xmllint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "test/run.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The name goes unquoted into a shell command, so pass plain program names only. The shell's own
// command -v exits with 0 when it finds the program.
bool Have(const char* program) { return Program({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// The sections a script printed, each after a line "=== NAME".
std::map<std::string, std::string> Sections(const std::string& out) {
  // Lines before the first header belong to no section and are dropped. A header that comes twice
  // goes on filling the same entry.
  std::map<std::string, std::string> m;
  std::string name;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    // A last line without a newline ends at the end of the text; i then becomes size + 1, which
    // ends the loop.
    if (j == std::string::npos) j = out.size();
    std::string line = out.substr(i, j - i);
    i = j + 1;
    // rfind with position 0 can match only at the start of the line, so "=== " further along is
    // ordinary text.
    if (line.rfind("=== ", 0) == 0) {
      name = line.substr(4);
      // Indexing alone creates the entry, so a section that printed nothing is still in the map,
      // as an empty string.
      m[name];
      continue;
    }
    // The newline is put back on each line, even on a last one that had none, which is why exact
    // expectations read "431\n".
    if (!name.empty()) m[name] += line + "\n";
  }
  return m;
}

// Runs body in a fresh network namespace with lo up for multicast and `serve dlna` over media
// listening on 127.0.0.1:7879 (the namespace is private, so the port is free); prints the
// server's log as the section "log" at the end.
std::map<std::string, std::string> InNamespace(const std::string& media, const std::string& body,
                                               const std::string& flags = "") {
  Scratch work;
  const std::string script = work.Path("run.sh");
  // The body is pasted in after $server, $U and msearch are defined and runs in the same shell, so
  // it can use them and even stop the server. Before it, up to 200 curl tries, 0.1 s apart, wait
  // for the server to answer. After it, TERM and wait come before the log is printed, so the log
  // includes the shutdown. Paths stand in single quotes and must hold none themselves; flags is
  // unquoted, so it may carry several words. socat listens 3 s after sending, longer than the MX
  // of 1 or 2 the tests ask for.
  work.File("run.sh", std::string(R"SH(set -u
cd "$(dirname "$0")" || exit 91  # the scratch files stay in the test's own directory
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 || exit 90
export XDG_CONFIG_HOME=)SH") + work.Path("cfg") + R"SH( XDG_CACHE_HOME=)SH" + work.Path("cache") + R"SH(
")SH" + ZORVEX_BINARY + "\" serve dlna '" + media + "' --addr 127.0.0.1:7879 " + flags + " -v > '" + work.Path("log") +
                                        R"SH(' 2>&1 &
server=$!
for i in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:7879/rootDesc.xml && break; sleep 0.1; done
U=http://127.0.0.1:7879
msearch() { # ST MX HOST: the raw answers to one M-SEARCH
  printf 'M-SEARCH * HTTP/1.1\r\nHOST: %s\r\nMAN: "ssdp:discover"\r\nMX: %s\r\nST: %s\r\n\r\n' "$3" "$2" "$1" |
    socat -t 3 - UDP4-DATAGRAM:239.255.255.250:1900,range=127.0.0.0/8 | tr -d '\r'
}
)SH" + body + R"SH(
kill -TERM $server 2>/dev/null; wait $server 2>/dev/null
echo "=== log"; cat ')SH" + work.Path("log") + "'\n");
  Outcome o = Program({"unshare", "--net", "bash", script});
  // Status 90 comes from the ip commands at the top of the script. This is EXPECT and not ASSERT
  // because a fatal assertion needs a function returning void.
  EXPECT_NE(o.status, 90) << "could not set up the namespace: " << o.err;
  auto m = Sections(o.out);
  // What the script wrote to stderr is added under a name of its own, replacing a section called
  // "stderr" if the script printed one.
  m["stderr"] = o.err;
  return m;
}

// Each test gets a fresh fixture and so a media tree of its own. Where the machine lacks root, a
// tool or namespaces, the tests are skipped rather than failed.
class DLNAPeers : public ::testing::Test {
 protected:
  // A skip here returns from SetUp and also keeps the test body from running. The last check
  // really makes a namespace, since being root does not guarantee that it is allowed.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* p : {"unshare", "ip", "curl", "socat", "xmllint", "gssdp-discover", "python3"}) {
      if (!Have(p)) GTEST_SKIP() << p << " is not installed";
    }
    if (Program({"unshare", "--net", "true"}).status != 0) GTEST_SKIP() << "cannot make a network namespace";
    // The contents matter to the HTTP test: c.mp3 is 20 bytes long, with each byte telling its
    // offset, "d e.ogg" has a space to encode, and b.txt and secret.txt are not media.
    media.File("Music/c.mp3", "0123456789abcdefghij");
    media.File("Music/b.txt", "not media");
    media.File("Music/a/deep.mkv", "matroska");
    media.File("Music/d e.ogg", "ogg");
    media.File("secret.txt", "private");
  }
  Scratch media;
};

// The Python listener joins the group in the background and records NOTIFY messages for 22 s while
// the searches run in front. The script waits for it before printing notify.txt, because its
// output is complete only once it has exited.
TEST_F(DLNAPeers, Discovery) {
  auto s = InNamespace(media.Root(), R"SH(
python3 - > notify.txt <<'PY' &
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("239.255.255.250", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1")))
end = time.time() + 22
s.settimeout(0.5)
while time.time() < end:
    try:
        d, a = s.recvfrom(4096)
    except socket.timeout:
        continue
    t = d.decode(errors="replace").replace("\r", "")
    if t.startswith("NOTIFY"):
        print("%.1f" % time.time()); print(t)
PY
listener=$!
echo "=== discover"; timeout 20 gssdp-discover -i lo --timeout=4 2>&1
echo "=== all"; msearch ssdp:all 1 239.255.255.250:1900
echo "=== one"; msearch urn:schemas-upnp-org:service:ContentDirectory:1 2 239.255.255.250:1900
echo "=== badmx"; msearch ssdp:all x 239.255.255.250:1900
echo "=== otherhost"; msearch upnp:rootdevice x 10.0.0.1:1900
echo "=== unknown"; msearch urn:example:nothing:1 1 239.255.255.250:1900
wait $listener
echo "=== notify"; cat notify.txt
)SH");
  // References into a std::map stay valid when later lookups insert other entries, so d, all, one
  // and n can be held while s is indexed again.
  const std::string& d = s["discover"];
  for (const char* usn : {"::upnp:rootdevice", "::urn:schemas-upnp-org:device:MediaServer:1",
                          "::urn:schemas-upnp-org:service:ContentDirectory:1",
                          "::urn:schemas-upnp-org:service:ConnectionManager:1",
                          "::urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"}) {
    EXPECT_THAT(d, HasSubstr(usn)) << d;
  }
  EXPECT_THAT(d, HasSubstr("Location: http://127.0.0.1:7879/rootDesc.xml"));

  const std::string& all = s["all"];
  size_t answers = 0;
  // Counts status lines, one for each answer, by searching on from just past the start of the last
  // hit.
  for (size_t p = all.find("HTTP/1.1 200 OK"); p != std::string::npos; p = all.find("HTTP/1.1 200 OK", p + 1)) answers++;
  EXPECT_EQ(answers, 6u) << all;  // root device, UUID, device type, three services
  // The newline directly after the value pins all of it: 25 matches and 250 would not. msearch has
  // already removed the carriage returns.
  EXPECT_THAT(all, HasSubstr("CACHE-CONTROL: max-age=25\n"));
  EXPECT_THAT(all, HasSubstr("SERVER: Linux/3.4 DLNADOC/1.50 UPnP/1.0 DMS/1.0\n"));
  EXPECT_THAT(all, HasSubstr("EXT: \n"));
  EXPECT_THAT(all, HasSubstr("ST: upnp:rootdevice\n"));

  const std::string& one = s["one"];
  // The first and last hit coincide when there is exactly one answer, but also when there is none;
  // the ST check below rules out none.
  EXPECT_EQ(one.find("HTTP/1.1 200 OK"), one.rfind("HTTP/1.1 200 OK")) << one;
  EXPECT_THAT(one, HasSubstr("ST: urn:schemas-upnp-org:service:ContentDirectory:1\n"));
  EXPECT_THAT(one, HasSubstr("::urn:schemas-upnp-org:service:ContentDirectory:1\n"));
  EXPECT_EQ(s["badmx"], "") << "an MX that is no whole number drops the search";
  EXPECT_THAT(s["otherhost"], HasSubstr("ST: upnp:rootdevice\n")) << "MX is read only for the group's HOST";
  EXPECT_EQ(s["unknown"], "");

  // Announcements at start and every 10 s.
  const std::string& n = s["notify"];
  size_t alive_root = 0;
  // NT and NTS must be adjacent lines, so a byebye for the same target is not counted, and each
  // round adds one hit.
  for (size_t p = n.find("NT: upnp:rootdevice\nNTS: ssdp:alive"); p != std::string::npos;
       p = n.find("NT: upnp:rootdevice\nNTS: ssdp:alive", p + 1)) {
    alive_root++;
  }
  // Over 22 s: the round at start (unless it came before the listener) and those 10 s and 20 s later.
  EXPECT_GE(alive_root, 2u) << n;
  EXPECT_LE(alive_root, 3u) << n;
  // A lifetime of 25 s outlasts two intervals of 10 s, so a peer that misses one round still has a
  // valid entry at the next.
  EXPECT_THAT(n, HasSubstr("CACHE-CONTROL: max-age=25\nLOCATION: http://127.0.0.1:7879/rootDesc.xml\n"));
  EXPECT_THAT(n, HasSubstr("HOST: 239.255.255.250:1900\n"));
  EXPECT_THAT(s["log"], HasSubstr("Started SSDP on lo"));
}

// The listener gets a second to join before TERM is sent. It prints only byebye messages and ends
// after 8 s without a datagram, so other announcements merely prolong it. InNamespace signals the
// server again afterwards, which does nothing, as it is already gone.
TEST_F(DLNAPeers, GoodbyeOnStop) {
  auto s = InNamespace(media.Root(), R"SH(
python3 - > bye.txt <<'PY' &
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("239.255.255.250", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1")))
s.settimeout(8)
try:
    while True:
        t = s.recvfrom(4096)[0].decode(errors="replace").replace("\r", "")
        if "ssdp:byebye" in t:
            print(t)
except socket.timeout:
    pass
PY
listener=$!
sleep 1
kill -TERM $server; wait $server
echo "=== exit"; echo $?
wait $listener
echo "=== bye"; cat bye.txt
)SH");
  const std::string& b = s["bye"];
  for (const char* nt : {"NT: upnp:rootdevice\n", "NT: urn:schemas-upnp-org:device:MediaServer:1\n",
                         "NT: urn:schemas-upnp-org:service:ConnectionManager:1\n"}) {
    EXPECT_THAT(b, HasSubstr(nt)) << b;
  }
  // A goodbye withdraws an entry, so unlike the alive messages it gives no address for the
  // description.
  EXPECT_THAT(b, Not(HasSubstr("LOCATION")));
}

// soap prints headers and body with carriage returns removed, which body relies on: it deletes up
// to the first empty line, and a line holding "\r" would not count as empty. didl takes the Result
// element as a string, which turns its escaped XML back into a document that xmllint can parse
// again.
TEST_F(DLNAPeers, HTTPWithCurlAndXmllint) {
  auto s = InNamespace(media.Root(), R"SH(
soap() { # SERVICE ACTION ARGS
  curl -sS -i -H "SOAPACTION: \"urn:schemas-upnp-org:service:$1:1#$2\"" -H 'Content-Type: text/xml; charset="utf-8"' \
    --data "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$2 xmlns:u=\"urn:schemas-upnp-org:service:$1:1\">$3</u:$2></s:Body></s:Envelope>" $U/ctl | tr -d '\r'
}
body() { sed '1,/^$/d'; }
browse() { soap ContentDirectory Browse "<ObjectID>$1</ObjectID><BrowseFlag>$2</BrowseFlag><Filter>*</Filter><StartingIndex>$3</StartingIndex><RequestedCount>$4</RequestedCount><SortCriteria></SortCriteria>"; }
didl() { body | xmllint --xpath 'string(//*[local-name()="Result"])' - ; }
echo "=== rootdesc"; curl -sS $U/rootDesc.xml | xmllint --noout - && echo well-formed
echo "=== browse"; browse 0 BrowseDirectChildren 0 0 > b0; body < b0 | xmllint --noout - && echo envelope-ok; didl < b0 | xmllint --noout - && echo didl-ok; didl < b0; echo
echo "=== music"; browse %2FMusic BrowseDirectChildren 0 0 | didl; echo
echo "=== page"; browse %2FMusic BrowseDirectChildren 1 1 > p; grep -o '<NumberReturned>[0-9]*</NumberReturned>\|<TotalMatches>[0-9]*</TotalMatches>' p; didl < p; echo
echo "=== meta"; browse 0 BrowseMetadata 0 0 | didl; echo
echo "=== badflag"; browse 0 browsemetadata 0 0 > f; head -1 f; body < f | xmllint --noout - && echo fault-ok; grep -o '<errorCode>[0-9]*</errorCode>' f
echo "=== badid"; browse a BrowseMetadata 0 0 | grep -o '<errorCode>[0-9]*</errorCode>\|<errorDescription>[^<]*</errorDescription>'
echo "=== protocol"; soap ConnectionManager GetProtocolInfo "" > pi; body < pi | xmllint --noout - && echo ok; grep -o 'http-get' pi | wc -l
echo "=== garbage"; curl -sS -i -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' --data '<<<' $U/ctl | tr -d '\r' | head -1
echo "=== range"; curl -sS -i -r 2-5 -H 'getContentFeatures.dlna.org: 1' "$U/res?path=%2FMusic%2Fc.mp3" | tr -d '\r'; echo
echo "=== secret"; curl -sS -i "$U/res?path=%2Fsecret.txt" | tr -d '\r'
echo "=== static"; curl -sS $U/static/ | tr -d '\r'; curl -sS $U/static/ContentDirectory.xml | xmllint --noout - && echo scpd-ok
echo "=== after"; browse 0 BrowseMetadata 0 0 | head -1
)SH");
  // Words such as well-formed are echoed only if xmllint succeeds, so finding them here is the
  // check of its exit status.
  EXPECT_THAT(s["rootdesc"], HasSubstr("well-formed"));
  EXPECT_THAT(s["browse"], HasSubstr("envelope-ok"));
  EXPECT_THAT(s["browse"], HasSubstr("didl-ok"));
  // An object's ID is its path percent-encoded, slash included, so /Music becomes %2FMusic; the
  // root is plain 0.
  EXPECT_THAT(s["browse"], HasSubstr("id=\"%2FMusic\" parentID=\"0\""));
  EXPECT_THAT(s["browse"], Not(HasSubstr("secret")));
  const std::string& m = s["music"];
  EXPECT_THAT(m, HasSubstr("<container id=\"%2FMusic%2Fa\""));
  EXPECT_THAT(m, HasSubstr("<upnp:class>object.item.audioItem</upnp:class><dc:title>c.mp3</dc:title>"));
  // In the resource link the slashes become %2F and the space in "d e.ogg" becomes a plus sign.
  EXPECT_THAT(m, HasSubstr(">http://127.0.0.1:7879/res?path=%2FMusic%2Fd+e.ogg</res>"));
  EXPECT_THAT(m, Not(HasSubstr("b.txt")));
  EXPECT_THAT(s["page"], HasSubstr("<NumberReturned>1</NumberReturned>"));
  // The total counts the whole folder, not the page: a, c.mp3 and "d e.ogg" make 3, as b.txt is
  // left out. Starting at index 1 with a count of 1 skips a and returns c.mp3.
  EXPECT_THAT(s["page"], HasSubstr("<TotalMatches>3</TotalMatches>"));
  EXPECT_THAT(s["page"], HasSubstr("<dc:title>c.mp3</dc:title>"));
  EXPECT_THAT(s["page"], Not(HasSubstr("<dc:title>a</dc:title>")));
  EXPECT_THAT(s["meta"], HasSubstr("<container id=\"0\" parentID=\"-1\""));
  EXPECT_THAT(s["badflag"], HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(s["badflag"], HasSubstr("fault-ok"));
  // The flag is matched with its case, so browsemetadata is an invalid argument and not
  // BrowseMetadata.
  EXPECT_THAT(s["badflag"], HasSubstr("<errorCode>600</errorCode>"));
  EXPECT_THAT(s["badid"], HasSubstr("<errorCode>701</errorCode>"));
  EXPECT_THAT(s["badid"], HasSubstr("<errorDescription>bad ObjectID a</errorDescription>"));
  // grep -o prints each match on a line of its own, so 17 is the number of http-get entries,
  // however they are spread over lines.
  EXPECT_THAT(s["protocol"], HasSubstr("ok\n17\n"));
  EXPECT_THAT(s["garbage"], HasSubstr("HTTP/1.1 500"));
  const std::string& r = s["range"];
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 206"));
  // Both ends of a byte range are included: 2-5 is four bytes of the 20, which are the digits 2345
  // checked below.
  EXPECT_THAT(r, HasSubstr("Content-Range: bytes 2-5/20\n"));
  EXPECT_THAT(r, HasSubstr("Transfermode.dlna.org: Streaming\n"));
  EXPECT_THAT(r, HasSubstr("Contentfeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0\n"));
  EXPECT_THAT(r, HasSubstr("\n\n2345"));
  // The file exists under the served root, yet it is answered as missing because it is not media,
  // just as browsing leaves it out.
  EXPECT_THAT(s["secret"], HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(s["secret"], Not(HasSubstr("private")));
  for (const char* n : {"ConnectionManager.xml", "ContentDirectory.xml", "X_MS_MediaReceiverRegistrar.xml",
                        "zorvex-120x120.png", "zorvex-48x48.png"}) {
    EXPECT_THAT(s["static"], HasSubstr(n));
  }
  EXPECT_THAT(s["static"], HasSubstr("scpd-ok"));
  // This request comes after the malformed SOAP body, so it shows that the server still answers.
  EXPECT_THAT(s["after"], HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(s["log"], HasSubstr("readable without authentication by anyone"));
  // The match stops at the colon because the client's port differs from run to run.
  EXPECT_THAT(s["log"], HasSubstr("/ctl: 127.0.0.1:"));
}

// One request with a 64 KiB header used to end the server; a NUL in a resource path named
// another file. Each is refused, logged with the client's address, and the server serves on.
TEST_F(DLNAPeers, HostileRequestsWithCurl) {
  // code prints just the status of a request, so each section is a single line. tr turns zero
  // bytes into letters to build headers of 65536 and 5000 characters.
  auto s = InNamespace(media.Root(), R"SH(
code() { curl -s -o /dev/null -w '%{http_code}\n' "$@"; }
echo "=== big"; code -H "X-Big: $(head -c 65536 /dev/zero | tr '\0' a)" $U/rootDesc.xml
echo "=== limit"; code -H "X-Big: $(head -c 5000 /dev/zero | tr '\0' a)" $U/rootDesc.xml
echo "=== nul"; code "$U/res?path=%2FMusic%2Fc.mp3%00.txt"
echo "=== nulpath"; code "$U/rootDesc.xml%00"
echo "=== after"; code $U/rootDesc.xml
echo "=== alive"; kill -0 $server && echo yes
)SH");
  EXPECT_EQ(s["big"], "431\n");
  // 5000 characters are just past 4096, so this tests the limit itself, where the 64 KiB header
  // tests a gross excess.
  EXPECT_EQ(s["limit"], "431\n") << "the other servers' limit of 4096 bytes";
  EXPECT_EQ(s["nul"], "400\n");
  // Here the encoded NUL is in the path of the URL and not in the query, and it is refused the
  // same way.
  EXPECT_EQ(s["nulpath"], "400\n");
  EXPECT_EQ(s["after"], "200\n");
  // kill -0 sends no signal and only reports whether the process exists.
  EXPECT_EQ(s["alive"], "yes\n");
  EXPECT_THAT(s["log"], HasSubstr("refused a request from 127.0.0.1:"));
  EXPECT_THAT(s["log"], HasSubstr("431 Request Header Fields Too Large"));
  // The C++ runtime prints this text when an uncaught exception ends the program, and the server's
  // stderr goes to the log.
  EXPECT_THAT(s["log"], Not(HasSubstr("terminate called")));
}

}  // namespace
}  // namespace zorvex::e2e
