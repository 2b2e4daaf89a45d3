#include "internal/client/config/config.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/hostport.h"
#include "internal/client/common/strings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/common/format.h"
#include "internal/client/config/testing/test_files.h"

namespace burrow::config {
namespace {

namespace fs = std::filesystem;
using testfiles::EnvVar;
using testfiles::FileFault;
using testfiles::modeOf;
using testfiles::readFile;
using testfiles::ScopedUmask;
using testfiles::TempDir;
using testfiles::writeFile;

std::vector<std::string> leftoverTemps(const fs::path& dir, std::string_view prefix = ".config-") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// The record that testdata/golden.json holds.
Config goldenRecord() {
  Config c;
  c.API = "https://tunnel.example.net/base";
  c.TunnelID = "tun_01";
  c.Hostname = "abc123.tunnel.example.net";
  c.Token = "tok<&>en";
  c.AutoConnect = true;
  c.Routes["web"] = {"localhost:3000", "v1"};
  c.Routes["@"] = {"127.0.0.1:8080", ""};
  c.Routes["api"] = {"[::1]:9000", "v2"};
  return c;
}

TEST(ConfigFile, SaveMatchesTheGoldenFileByteForByte) {
  TempDir dir;
  Config c = goldenRecord();
  // Unnormalised on purpose: Save normalises before writing.
  c.API = "  HTTPS://tunnel.example.net/base//?q=1#frag ";
  c.Routes["@"].Target = "8080";
  fs::path path = dir.path() / "config.json";
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(readFile(path), readFile(BURROW_CONFIG_TESTDATA "/golden.json"));
  EXPECT_EQ(c, goldenRecord());
}

TEST(ConfigFile, EncodeLeavesOutEmptyFieldsAndEscapes) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  Config unicode;
  unicode.Token = std::string("a\"b\\c\n\t\r\b\f\x01\x7f") + "\xff" + "é\u2028\u2029";
  Config expiryOnly;
  expiryOnly.CertificateExpiry = "2026-12-21T00:00:00Z";
  Config emptyRoute;
  emptyRoute.Routes["x"] = {"", ""};
  std::vector<Case> cases = {
      {"empty record writes only api", Config{}, "{\n  \"api\": \"\"\n}\n"},
      {"string escapes", unicode,
       "{\n  \"api\": \"\",\n  \"token\": "
       "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\x7f\\ufffdé\\u2028\\u2029\"\n}\n"},
      {"certificate expiry", expiryOnly,
       "{\n  \"api\": \"\",\n  \"certificate_expiry\": \"2026-12-21T00:00:00Z\"\n}\n"},
      {"target always written", emptyRoute,
       "{\n  \"api\": \"\",\n  \"routes\": {\n    \"x\": {\n      \"target\": \"\"\n    }\n  "
       "}\n}\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Encode(tc.cfg), tc.want) << tc.name;
}

TEST(ConfigFile, LoadOfHandWrittenVariantsGivesTheSameRecord) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  Config noRoutes = goldenRecord();
  noRoutes.Routes.clear();
  std::vector<Case> cases = {
      {"the golden file", readFile(BURROW_CONFIG_TESTDATA "/golden.json"), goldenRecord()},
      {"upper-case keys, compact, unnormalised values",
       R"({"API":"https://tunnel.example.net/base/","Tunnel_ID":"tun_01","HOSTNAME":)"
       R"("abc123.tunnel.example.net","Token":"tok<&>en","Auto_Connect":true,"ROUTES":)"
       R"({"web":{"TARGET":"localhost:3000","Proxy_Protocol":"v1"},"@":{"target":" 8080 "},)"
       R"("api":{"target":"[::1]:9000","proxy_protocol":"v2"}}})",
       goldenRecord()},
      {"nulls and unknown keys",
       R"({"api":"https://tunnel.example.net/base","tunnel_id":"tun_01","hostname":)"
       R"("abc123.tunnel.example.net","token":"tok\u003c\u0026\u003een","auto_connect":true,)"
       R"("certificate_expiry":null,"extra":{"deep":[1,2,null]},"version":3,"routes":{)"
       R"("web":{"target":"localhost:3000","proxy_protocol":"v1","weight":5},)"
       R"("@":{"target":"127.0.0.1:8080","proxy_protocol":null},)"
       R"("api":{"target":"[::1]:9000","proxy_protocol":"v2"}}})",
       goldenRecord()},
      {"routes null",
       R"({"api":"https://tunnel.example.net/base","tunnel_id":"tun_01","hostname":)"
       R"("abc123.tunnel.example.net","token":"tok<&>en","auto_connect":true,"routes":null})",
       noRoutes},
      {"later duplicate key wins",
       R"({"api":"http://old","API":"https://tunnel.example.net/base","tunnel_id":"tun_01",)"
       R"("hostname":"abc123.tunnel.example.net","token":"tok<&>en","auto_connect":true})",
       noRoutes},
      {"null document", "null", Config{}},
      {"empty object", "{}\n", Config{}},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    fs::path path = dir.path() / "config.json";
    writeFile(path, tc.text);
    auto got = Load(path);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
    EXPECT_EQ(**got, tc.want) << tc.name;
  }
}

TEST(ConfigFile, LoadOfAMissingFileIsEmpty) {
  TempDir dir;
  auto got = Load(dir.path() / "absent" / "config.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, Config{});
  EXPECT_TRUE((*got)->Routes.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(ConfigFile, LoadFailures) {
  TempDir dir;
  const std::string path = dir.path() / "config.json";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty file", "", "config " + path + ": incomplete JSON"},
      {"white space only", " \n\t ", "config " + path + ": incomplete JSON"},
      {"trailing data", "{} {}", "config " + path + ": extra data"},
      {"route named Web", R"({"routes":{"Web":{"target":"3000"}}})",
       "config " + path + ": invalid route name \"Web\""},
      {"bad api", R"({"api":"ftp://x"})",
       "config " + path + ": api scheme must be http or https, got \"ftp\""},
      {"bad target", R"({"routes":{"web":{"target":"65536"}}})",
       "config " + path + ": route \"web\": target \"127.0.0.1:65536\" has an invalid port"},
      {"route without target", R"({"routes":{"web":null}})",
       "config " + path + ": route \"web\": target is required"},
      {"bad proxy protocol", R"({"routes":{"web":{"target":"1","proxy_protocol":"V2"}}})",
       "config " + path + ": route \"web\": invalid proxy_protocol \"V2\""},
      {"wrong type", R"({"api":5})",
       "config " + path + ": cannot unmarshal number into field api of type string"},
      {"not an object", "[]",
       "config " + path + ": cannot unmarshal array into a configuration object"},
  };
  for (const auto& tc : cases) {
    writeFile(path, tc.text);
    auto got = Load(path);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    ASSERT_NE(got.error().cause(), nullptr) << tc.name;
  }
}

TEST(ConfigFile, LoadReturnsOperatingSystemErrorsUnwrapped) {
  TempDir dir;
  fs::create_directory(dir.path() / "config.json");
  auto got = Load(dir.path() / "config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "read " + (dir.path() / "config.json").string() + ": is a directory");

  writeFile(dir.path() / "file", "x");
  got = Load(dir.path() / "file" / "config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + (dir.path() / "file" / "config.json").string() + ": not a directory");
}

TEST(ConfigFile, SaveRewritesNormalisedValues) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  writeFile(path, R"({"api":"https://h.example/","auto_connect":false,"routes":{"web":)"
                  R"({"target":"8080"}}})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE((*cfg)->Save(path));
  EXPECT_EQ(readFile(path),
            "{\n  \"api\": \"https://h.example\",\n  \"routes\": {\n    \"web\": {\n"
            "      \"target\": \"127.0.0.1:8080\"\n    }\n  }\n}\n");
}

TEST(ConfigFile, SaveSetsModesWhateverTheyWere) {
  TempDir dir;
  fs::path sub = dir.path() / "a" / "b";
  fs::path path = sub / "config.json";
  // A restrictive umask shows that the modes are set explicitly, not left to creation.
  Config c;
  Result<void> saved;
  {
    ScopedUmask mask(0277);
    saved = c.Save(path);
  }
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(modeOf(sub), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  fs::permissions(sub, fs::perms(0755));
  fs::permissions(path, fs::perms(0644));
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(modeOf(sub), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(leftoverTemps(sub).empty());
}

TEST(ConfigFile, FailedSaveLeavesThePreviousFileAndNoTemporary) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  Config before = goldenRecord();
  ASSERT_TRUE(before.Save(path));
  const std::string previous = readFile(path);

  {
    // Normalisation fails: nothing is written.
    Config bad = goldenRecord();
    bad.Routes["Web"] = {"1", ""};
    auto r = bad.Save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid route name \"Web\"");
  }
  {
    // Writing fails part way (a file size limit stands in for a full disk).
    Config big = goldenRecord();
    big.Token = std::string(4096, 'x');
    struct sigaction ignore {};
    struct sigaction oldAction {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction);
    struct rlimit oldLimit {};
    ::getrlimit(RLIMIT_FSIZE, &oldLimit);
    struct rlimit small = oldLimit;
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = big.Save(path);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    ::sigaction(SIGXFSZ, &oldAction, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("write " + dir.path().string() + "/.config-"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(".tmp: file too large")) << r.error().message();
  }
  EXPECT_EQ(readFile(path), previous);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());

  {
    // The rename fails: the target is a directory that is not empty.
    fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "keep");
    auto r = before.Save(blocked);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("rename " + dir.path().string() + "/.config-"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(".tmp " + blocked.string() + ": is a directory"))
        << r.error().message();
    EXPECT_TRUE(fs::is_directory(blocked / "keep"));
  }
  {
    // The directory cannot be created: one of its parents is a file.
    auto r = before.Save(path / "sub" / "config.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + path.string() + ": not a directory");
  }
  EXPECT_EQ(readFile(path), previous);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

TEST(ConfigFile, ConcurrentSavesNeverShowAPartialFile) {
  TempDir dir;
  const std::string path = dir.path() / "config.json";
  Config a = goldenRecord();
  Config b;
  b.API = "http://other.example";
  b.Token = std::string(20000, 't');  // large enough that a torn write would show
  ASSERT_TRUE(a.Save(path));

  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = Load(path);
      if (!got || (**got != a && **got != b)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failedSaves{0};
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        Config c = (i + w) % 2 == 0 ? a : b;
        if (!c.Save(path)) ++failedSaves;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failedSaves.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_TRUE(leftoverTemps(dir.path()).empty());
}

TEST(FileSet, ReplacesAllOrNothing) {
  struct Case {
    const char* name;
    std::string step;  // the injected failure: "" for none
    std::string file;  // whose step fails
  };
  const Case cases[] = {
      {"all written", "", ""},
      {"staging the second fails", "write", "b.pem"},
      {"staging the last fails", "write", "c.json"},
      {"renaming the second fails", "rename", "b.pem"},
      {"renaming the last fails", "rename", "c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path a = dir.path() / "a.pem", b = dir.path() / "b.pem", c3 = dir.path() / "c.json";
    writeFile(a, "old a");
    fs::permissions(a, fs::perms(0600));
    writeFile(b, "old b");
    fs::permissions(b, fs::perms(0644));
    // c.json does not exist before.
    Result<void> r;
    {
      std::optional<FileFault> fault;
      if (!c.step.empty()) fault.emplace(c.step, "/" + c.file);
      FileSet set;
      r = set.Stage(a, "new a", 0644, ".burrow-");
      if (r) r = set.Stage(b, "new b", 0600, ".burrow-");
      if (r) r = set.Stage(c3, "new c", 0600, ".config-");
      if (r) r = set.Commit();
      if (fault) {
        EXPECT_EQ(fault->hits(), 1);
      }
    }
    if (c.step.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readFile(a), "new a");
      EXPECT_EQ(modeOf(a), 0644u);
      EXPECT_EQ(readFile(b), "new b");
      EXPECT_EQ(modeOf(b), 0600u);
      EXPECT_EQ(readFile(c3), "new c");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.step + " ")) << r.error().message();
      // The earlier set, whole, with its modes; the file that did not exist still does not.
      EXPECT_EQ(readFile(a), "old a");
      EXPECT_EQ(modeOf(a), 0600u);
      EXPECT_EQ(readFile(b), "old b");
      EXPECT_EQ(modeOf(b), 0644u);
      EXPECT_FALSE(fs::exists(c3));
    }
    EXPECT_TRUE(leftoverTemps(dir.path(), ".burrow-").empty());
    EXPECT_TRUE(leftoverTemps(dir.path(), ".config-").empty());
  }
}

TEST(FileSet, DroppedWithoutCommitLeavesNothing) {
  TempDir dir;
  const fs::path a = dir.path() / "a.pem";
  writeFile(a, "old a");
  {
    FileSet set;
    ASSERT_TRUE(set.Stage(a, "new a", 0644, ".burrow-"));
    EXPECT_EQ(leftoverTemps(dir.path(), ".burrow-").size(), 1u);
  }
  EXPECT_EQ(readFile(a), "old a");
  EXPECT_TRUE(leftoverTemps(dir.path(), ".burrow-").empty());
}

TEST(NormalizeAPI, Examples) {
  struct Case {
    std::string in;
    std::string want;  // the URL, or the error message
    bool ok;
  };
  std::vector<Case> cases = {
      {"10.0.0.2/", "https://10.0.0.2", true},
      {"http://10.0.0.2:8080/base/?x=1#top", "http://10.0.0.2:8080/base", true},
      {"  https://example.com  ", "https://example.com", true},
      {"HTTP://Example.com///", "http://Example.com", true},
      {"https://user:pw@example.com:8443/a%20b/", "https://user:pw@example.com:8443/a%20b", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"example.com:9000/api", "https://example.com:9000/api", true},
      {"https://x/my api/", "https://x/my%20api", true},
      {"https://x/caf\u00e9/{v}|\\^`[1]", "https://x/caf%C3%A9/%7Bv%7D%7C%5C%5E%60%5B1%5D", true},
      {"https://x/a\"b<c>?q=a b#f g#h", "https://x/a%22b%3Cc%3E", true},
      {"https://x/!$&'()*+,;=:@%2F~", "https://x/!$&'()*+,;=:@%2F~", true},
      {"https://x/a\x01/b", "invalid api URL \"https://x/a\\x01/b\"", false},
      {"https://x/%zz", "invalid api URL \"https://x/%zz\"", false},
      {"https://exa\u00e9.com", "invalid api URL \"https://exa\u00e9.com\"", false},
      {"", "api is required", false},
      {" \t\n", "api is required", false},
      {"https://", "invalid api URL \"https://\"", false},
      {"http://exa mple.com", "invalid api URL \"http://exa mple.com\"", false},
      {"https://x:8a", "invalid api URL \"https://x:8a\"", false},
      {"https://x:abc/p", "invalid api URL \"https://x:abc/p\"", false},
      {"x:80:90", "invalid api URL \"https://x:80:90\"", false},
      {"ftp://x", "api scheme must be http or https, got \"ftp\"", false},
      {"WS://x", "api scheme must be http or https, got \"ws\"", false},
      {"https://user:secret@exa mple.com", "invalid api URL \"https://user:***@exa mple.com\"",
       false},
  };
  for (const auto& tc : cases) {
    auto got = NormalizeAPI(tc.in);
    if (tc.ok) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
      EXPECT_EQ(*got, tc.want) << tc.in;
      auto again = NormalizeAPI(*got);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *got) << "not idempotent: " << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), tc.want) << tc.in;
    }
  }
}

TEST(IsHostname, LabelsJoinedByDots) {
  const std::string label63(63, 'a');
  std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  ASSERT_EQ(long254.size(), 254u);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"k3x9.tunnel.example", true},
      {"localhost", true},
      {"a-b.c0", true},
      {label63 + ".example", true},
      {long254.substr(1), true},
      {long254, false},
      {std::string(64, 'a') + ".example", false},
      {"", false},
      {".example", false},
      {"example.", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"Tunnel.example", false},
      {"*.example", false},
      {"a_b.example", false},
      {"host\nforged", false},
      {"host:443", false},
      {"h\xC3\xA9.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostname(c.name), c.ok) << c.name;
}

TEST(RedactAPI, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@host", "https://user:***@host"},
      {"https://user:secret@host:8443/base?x=1#f", "https://user:***@host:8443/base?x=1#f"},
      {"wss://user:secret@host/api/tunnel/connect", "wss://user:***@host/api/tunnel/connect"},
      {"https://user:p@ss@host/a@b", "https://user:***@host/a@b"},  // the last "@" ends it
      {"https://user:@host", "https://user:***@host"},
      {"https://:secret@host", "https://:***@host"},
      {"https://user@host", "https://user@host"},
      {"https://host/path:with@signs", "https://host/path:with@signs"},
      {"https://host:8443", "https://host:8443"},
      {"user:secret@host/api", "user:***@host/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactAPI(c.in), c.want) << c.in;
}

TEST(NormalizeTarget, Examples) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"3000", "127.0.0.1:3000", true},
      {" 65535 ", "127.0.0.1:65535", true},
      {":22", "127.0.0.1:22", true},
      {"[::1]:5432", "[::1]:5432", true},
      {"localhost:0080", "localhost:0080", true},
      {"db.internal:5432", "db.internal:5432", true},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80", true},
      {"+80", "127.0.0.1:+80", true},
      // White space inside brackets goes, so that the result normalises to itself.
      {"[ db.internal ]:80", "db.internal:80", true},
      {"[\u2001]:443", "127.0.0.1:443", true},
      {"[ ::1 ]:80", "[::1]:80", true},
      {"", "target is required", false},
      {"  ", "target is required", false},
      {"localhost", "target \"localhost\" is not host:port or a port", false},
      {"a:b:80", "target \"a:b:80\" is not host:port or a port", false},
      {"::1:80", "target \"127.0.0.1::1:80\" is not host:port or a port", false},
      {"[::1]", "target \"[::1]\" is not host:port or a port", false},
      {"[::1]x:80", "target \"[::1]x:80\" is not host:port or a port", false},
      {"a]:80", "target \"a]:80\" is not host:port or a port", false},
      {"99999999999999999999", "target \"99999999999999999999\" is not host:port or a port", false},
      {"65536", "target \"127.0.0.1:65536\" has an invalid port", false},
      {"0", "target \"127.0.0.1:0\" has an invalid port", false},
      {"-1", "target \"127.0.0.1:-1\" has an invalid port", false},
      {"host:", "target \"host:\" has an invalid port", false},
      {"host:http", "target \"host:http\" has an invalid port", false},
  };
  for (const auto& tc : cases) {
    auto got = NormalizeTarget(tc.in);
    if (tc.ok) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
      EXPECT_EQ(*got, tc.want) << tc.in;
      auto again = NormalizeTarget(*got);
      ASSERT_TRUE(again) << *got;
      EXPECT_EQ(*again, *got) << "not idempotent: " << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), tc.want) << tc.in;
    }
  }
}

TEST(SplitHostPort, SplitsOnTheLastColonAndNamesWhatIsWrong) {
  struct Case {
    std::string in;
    std::string host;  // or the error
    std::string port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"localhost:80", "localhost", "80", true},
      {"127.0.0.1:", "127.0.0.1", "", true},
      {":8080", "", "8080", true},
      {"[::1]:5432", "::1", "5432", true},
      {"[fe80::1%eth0]:http", "fe80::1%eth0", "http", true},
      {"[]:1", "", "1", true},
      {"localhost", "missing port in address", "", false},
      {"", "missing port in address", "", false},
      {"[::1]", "missing port in address", "", false},
      {"[::1]x:80", "missing port in address", "", false},
      {"[::1]]:80", "missing port in address", "", false},
      {"[::1", "missing ']' in address", "", false},
      {"[::1]:80:90", "too many colons in address", "", false},
      {"::1:80", "too many colons in address", "", false},
      {"a[b:80", "unexpected '[' in address", "", false},
      {"[a[b]:80", "unexpected '[' in address", "", false},
      {"a]:80", "unexpected ']' in address", "", false},
      {"[a]:8]0", "unexpected ']' in address", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
      // Views of the text itself.
      EXPECT_GE(got->port.data(), c.in.data());
      EXPECT_LE(got->port.data() + got->port.size(), c.in.data() + c.in.size());
    } else {
      ASSERT_FALSE(got) << "gave " << got->host << " and " << got->port;
      EXPECT_EQ(got.error().message(), c.host);
    }
  }
}

TEST(Routes, ValidRouteName) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  for (const std::string& ok : {std::string("@"), std::string("a"), std::string("0"),
                                std::string("a-b"), label63, std::string("x1-2y")}) {
    EXPECT_TRUE(ValidRouteName(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string(""), std::string("-a"), std::string("a-"), std::string("a.b"), std::string("A"),
        std::string("a_b"), label64, std::string("@@"), std::string("a\n"), std::string("web ")}) {
    EXPECT_FALSE(ValidRouteName(bad)) << bad;
  }
  EXPECT_FALSE(IsDNSLabel("@"));
  EXPECT_TRUE(IsDNSLabel("default"));
}

// The label check was once this regular expression; the hand-written one must accept exactly
// the same names.
TEST(Routes, DNSLabelAcceptsExactlyWhatTheLabelExpressionMatches) {
  const std::regex labelRE("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  auto expected = [&](const std::string& s) { return std::regex_match(s, labelRE); };
  std::vector<std::string> names = {"",
                                    "a",
                                    "z",
                                    "0",
                                    "9",
                                    "-",
                                    "--",
                                    "a-",
                                    "-a",
                                    "a-b",
                                    "a--b",
                                    "A",
                                    "aB",
                                    "B1",
                                    "a.b",
                                    ".",
                                    "a.",
                                    ".a",
                                    "a_b",
                                    "_",
                                    "@",
                                    "a b",
                                    " a",
                                    "a ",
                                    "a\n",
                                    "\na",
                                    "a\t",
                                    std::string("a\0b", 3),
                                    std::string(1, '\0'),
                                    "\xc3\xa9",
                                    "caf\xc3\xa9",
                                    "\xe2\x80\x93",
                                    "a\x7f",
                                    "a/b",
                                    "a:b",
                                    "xn--bcher-kva",
                                    "0-0",
                                    "`",
                                    "{",
                                    "[",
                                    "~",
                                    "/"};
  // Around the length limit, with a hyphen, a capital or a dot at each end and in the middle.
  for (std::size_t n : {61u, 62u, 63u, 64u, 65u, 100u, 253u}) {
    std::string base(n, 'a');
    names.push_back(base);
    for (char c : {'-', 'A', '.', '9'}) {
      for (std::size_t at : {std::size_t(0), n / 2, n - 1}) {
        std::string s = base;
        s[at] = c;
        names.push_back(s);
      }
    }
  }
  // Every string of up to three characters over an alphabet of boundary characters.
  const std::string alphabet = std::string("az09-AZ._@ /:`{\x7f\x80\xff") + '\0';
  names.emplace_back();
  for (char a : alphabet) {
    names.emplace_back(1, a);
    for (char b : alphabet) {
      names.push_back(std::string{a, b});
      for (char c : alphabet) names.push_back(std::string{a, b, c});
    }
  }
  // Longer random names over the same alphabet, weighted towards what a label may hold.
  std::mt19937 rng(20261222);
  const std::string likely = "abcxyz0189-";
  for (int i = 0; i < 20000; ++i) {
    std::string s(std::uniform_int_distribution<int>(0, 70)(rng), 'a');
    for (char& ch : s) {
      ch = rng() % 8 == 0 ? alphabet[rng() % alphabet.size()] : likely[rng() % likely.size()];
    }
    names.push_back(std::move(s));
  }
  int accepted = 0;
  for (const std::string& s : names) {
    ASSERT_EQ(IsDNSLabel(s), expected(s)) << testing::PrintToString(s);
    ASSERT_EQ(ValidRouteName(s), s == "@" || expected(s)) << testing::PrintToString(s);
    accepted += expected(s) ? 1 : 0;
  }
  // Both outcomes are well represented, so the comparison means something either way.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(int(names.size()) - accepted, 1000);
}

TEST(Routes, NormalizeFailuresNameTheRoute) {
  struct Case {
    const char* name;
    Route route;
    std::string routeName;
    std::string want;
  };
  std::vector<Case> cases = {
      {"bad name", {"1", ""}, "Web", "invalid route name \"Web\""},
      {"bad target", {"0", ""}, "web", "route \"web\": target \"127.0.0.1:0\" has an invalid port"},
      {"missing target", {"", ""}, "@", "route \"@\": target is required"},
      {"case-sensitive proxy", {"1", "V1"}, "web", "route \"web\": invalid proxy_protocol \"V1\""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Routes[tc.routeName] = tc.route;
    auto r = c.Normalize();
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
  }
  Config bad;
  bad.API = "https://";
  auto r = bad.Normalize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid api URL \"https://\"");

  Config good = goldenRecord();
  ASSERT_TRUE(good.Normalize());
  Config again = good;
  ASSERT_TRUE(again.Normalize());
  EXPECT_EQ(again, good);
}

TEST(Routes, AddRemoveAndURL) {
  Config c;
  c.Hostname = "abc.example.net";
  ASSERT_TRUE(c.AddRoute("web", "3000", ""));
  ASSERT_TRUE(c.AddRoute("@", ":8080", "v1"));
  EXPECT_EQ(c.Routes.at("web"), (Route{"127.0.0.1:3000", ""}));
  EXPECT_EQ(c.Routes.at("@"), (Route{"127.0.0.1:8080", "v1"}));
  ASSERT_TRUE(c.AddRoute("web", "[::1]:4000", "v2"));
  EXPECT_EQ(c.Routes.at("web"), (Route{"[::1]:4000", "v2"}));

  struct Case {
    std::string name, target, proxy, want;
  };
  std::vector<Case> failures = {
      {"a.b", "1", "", "invalid route name \"a.b\" (use @ or one lowercase DNS label)"},
      {"Web", "1", "", "invalid route name \"Web\" (use @ or one lowercase DNS label)"},
      {"api", "65536", "", "target \"127.0.0.1:65536\" has an invalid port"},
      {"api", "", "", "target is required"},
      {"api", "1", "v3", "invalid proxy protocol \"v3\""},
  };
  for (const auto& tc : failures) {
    auto r = c.AddRoute(tc.name, tc.target, tc.proxy);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want);
  }
  EXPECT_EQ(c.Routes.size(), 2u);

  EXPECT_EQ(c.RouteURL("@"), "https://abc.example.net");
  EXPECT_EQ(c.RouteURL("api"), "https://api.abc.example.net");
  EXPECT_FALSE(c.RemoveRoute("nope"));
  EXPECT_EQ(c.Routes.size(), 2u);
  EXPECT_TRUE(c.RemoveRoute("web"));
  EXPECT_FALSE(c.Routes.contains("web"));
  EXPECT_FALSE(c.RemoveRoute("web"));

  Config noHost;
  EXPECT_EQ(noHost.RouteURL("@"), "");
  EXPECT_EQ(noHost.RouteURL("api"), "");
}

TEST(Paths, DefaultPathFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/x/cfg", "/home/u", "/x/cfg/burrow/config.json"},
      {"/x//cfg/./", "/home/u", "/x/cfg/burrow/config.json"},
      {"", "/home/u/", "/home/u/.config/burrow/config.json"},
      {std::nullopt, "/home/u/../v", "/home/v/.config/burrow/config.json"},
      {std::nullopt, "", "config.json"},
      {std::nullopt, std::nullopt, "config.json"},
  };
  for (const auto& tc : cases) {
    EnvVar xdg("XDG_CONFIG_HOME", tc.xdg);
    EnvVar home("HOME", tc.home);
    EXPECT_EQ(DefaultPath(), tc.want);
  }
}

TEST(Paths, ConfigPathsLieBesideTheFile) {
  Paths p = ConfigPaths("/etc//burrow/config.json");
  EXPECT_EQ(p.Config, "/etc//burrow/config.json");
  EXPECT_EQ(p.Dir, "/etc/burrow");
  EXPECT_EQ(p.Key, "/etc/burrow/private-key.pem");
  EXPECT_EQ(p.CSR, "/etc/burrow/csr.pem");
  EXPECT_EQ(p.Cert, "/etc/burrow/certificate.pem");
  EXPECT_EQ(p.Chain, "/etc/burrow/chain.pem");
  EXPECT_EQ(p.PID, "/etc/burrow/burrow.pid");
  EXPECT_EQ(p.Log, "/etc/burrow/burrow.log");
  Paths rel = ConfigPaths("config.json");
  EXPECT_EQ(rel.Dir, ".");
  EXPECT_EQ(rel.Key, "private-key.pem");
}

TEST(Paths, CleanPath) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {"//x///y//", "/x/y"},
      {"abc/..", "."},
      {"../../x", "../../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName("/config.json"), "/");
}

TEST(Text, UTF8LengthRefusesWhatIsNotUTF8) {
  std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"ab", 1},
      {"\u00e9x", 2},
      {"\u2028", 3},
      {"\U0001F600", 4},
      {"\xc0\x80", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xe2\x82", 0},          // cut short
      {"\xc3(", 0},             // bad continuation
      {"\xff", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UTF8Length(in), want) << quote(in);
  EXPECT_EQ(LowerASCII("Tunnel_ID-\u00c9"), "tunnel_id-\u00c9");
}

TEST(Paths, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000tok\u2029\u0085"), "tok");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");
}

}  // namespace
}  // namespace burrow::config
