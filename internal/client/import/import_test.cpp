/*
 * Exercises the import from its parsers up to the files on disk. The first tests feed unquote,
 * readOfficialRoutes and xdgDir with tables of inputs and exact results or messages. The rest
 * share a fixture that points the XDG variables and HOME into a temporary tree, writes a complete
 * valid profile there and keeps the target configuration in a separate "cfg" directory. A failure
 * test usually spoils one thing, runs Import and compares a snapshot of "cfg" taken before with
 * one taken after, so a changed byte, a changed mode or a leftover file shows up.
 */
#include "internal/client/import/import.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/config/testing/test_files.h"
#include "internal/client/identity/identity.h"
#include "internal/client/identity/testing/csr.h"
#include "internal/client/identity/testing/test_ca.h"

namespace burrow::importer {
namespace {

namespace fs = std::filesystem;
using config::Route;
using config::testfiles::EnvVar;
using config::testfiles::FileFault;
using config::testfiles::modeOf;
using config::testfiles::readFile;
using config::testfiles::TempDir;
using config::testfiles::writeFile;
using identity::testca::KeyKind;
using identity::testca::TestCA;

// Every file under dir with its bytes and mode, for byte-for-byte comparisons.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const fs::path& dir) {
  // Keyed by relative path, so comparing two maps also finds files that were added or lost. The
  // directory passed in has no entry of its own, so its mode is not compared, and it must exist
  // because the iterator throws otherwise.
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Directories get a marker in place of contents, so one that appears, vanishes or changes mode
    // is noticed as well.
    out[rel] = {e.is_regular_file() ? readFile(e.path()) : std::string("<dir>"), modeOf(e.path())};
  }
  return out;
}

TEST(Unquote, ThreeFormsAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: "invalid syntax"
  };
  std::vector<Case> cases = {
      {R"("3000")", "3000"},
      {R"("")", ""},
      {R"("a\tb\nc\r\\\"")", "a\tb\nc\r\\\""},
      {R"("\a\b\f\v")", "\a\b\f\v"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\u00e9\U0001F600"},
      {R"("\xff")", "\xff"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"`raw \\n`", "raw \\n"},
      {"`a\rb`", "ab"},
      {"'x'", "x"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {"'\xc3\xa9'", "\xc3\xa9"},
      {R"("\'")", std::nullopt},
      {R"('ab')", std::nullopt},
      {"''", std::nullopt},
      {R"("3000" # web)", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {R"("\U00110000")", std::nullopt},
      {R"("a\")", std::nullopt},
      {"`a`b`", std::nullopt},
      {"\"", std::nullopt},
      {"web", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = unquote(tc.in);
    if (tc.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result. The same holds for *got in the other branch.
      ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
      EXPECT_EQ(*got, *tc.want) << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), "invalid syntax") << tc.in;
    }
  }
}

TEST(RouteFile, Grammar) {
  TempDir dir;
  // One path serves the whole table because the expected messages begin with it; each case
  // overwrites the file.
  const std::string path = (dir.path() / "default.toml").string();
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, Route> want;
    std::string error;  // when not empty, the expected message
  };
  // Outside the section even malformed lines are skipped, and "[ routes ]" with inner spaces does
  // not open it. Names such as Web or "bad with a stray quote pass here, since Import leaves name
  // rules to AddRoute. The length limit also applies to a comment before the section: "# " plus
  // 65533 characters is 65535 bytes and is read, one more is refused.
  std::vector<Case> cases = {
      {"quoted target and inline table with proxy_protocol v2",
       "[routes]\nweb = \"3000\"\napi = { target = \"127.0.0.1:8080\", proxy_protocol = \"v2\" }\n",
       {{"web", {"3000", ""}}, {"api", {"127.0.0.1:8080", "v2"}}},
       ""},
      {"lines before [routes] and after another header are ignored",
       "web = \"1\"\nnot a route line\n[routes]\napi = \"2\"\n[server]\nweb = \"3\"\nx\n"
       "[ routes ]\nweb = \"4\"\n",
       {{"api", {"2", ""}}},
       ""},
      {"a routes header reopens the section",
       "[routes]\na = \"1\"\n[other]\n[routes]\nb = \"2\"\n",
       {{"a", {"1", ""}}, {"b", {"2", ""}}},
       ""},
      {"comments, blank lines, white space and carriage returns",
       "# portalwire routes\r\n\r\n  [routes]  \r\n\t# web = nothing\r\n  web  =  \"3000\"  \r\n",
       {{"web", {"3000", ""}}},
       ""},
      {"quoted names are unquoted, others taken literally",
       "[routes]\n\"web\" = \"1\"\n`raw` = \"2\"\n'x' = \"3\"\n\"bad = \"4\"\nWeb = \"5\"\n",
       {{"web", {"1", ""}},
        {"raw", {"2", ""}},
        {"x", {"3", ""}},
        {"\"bad", {"4", ""}},
        {"Web", {"5", ""}}},
       ""},
      {"a later line replaces an earlier one",
       "[routes]\nweb = { target = \"1\", proxy_protocol = \"v1\" }\nweb = \"2\"\n",
       {{"web", {"2", ""}}},
       ""},
      {"inline table: last key wins, other keys and parts without = ignored",
       "[routes]\napi = {target=\"1\",weight=\"5\",junk,target=\"2\", proxy_protocol = `v1`}\n",
       {{"api", {"2", "v1"}}},
       ""},
      {"no routes section", "[server]\nurl = \"x\"\n", {}, ""},
      {"last line without a line feed", "[routes]\nweb = \"7\"", {{"web", {"7", ""}}}, ""},
      {"a bare number",
       "[routes]\nweb = 3000\n",
       {},
       path + ": route web: unsupported route value \"3000\""},
      {"a single-quoted word",
       "[routes]\nweb = 'abc'\n",
       {},
       path + ": route web: unsupported route value \"'abc'\""},
      {"a trailing comment after a quoted value",
       "[routes]\nweb = \"3000\" # main site\n",
       {},
       path + ": route web: invalid syntax"},
      {"a trailing comment after an inline table",
       "[routes]\napi = { target = \"1\" } # x\n",
       {},
       path + ": route api: unsupported route value \"{ target = \\\"1\\\" } # x\""},
      {"a table without a target",
       "[routes]\napi = { proxy_protocol = \"v2\" }\n",
       {},
       path + ": route api: inline route has no target"},
      {"an empty table",
       "[routes]\napi = {}\n",
       {},
       path + ": route api: inline route has no target"},
      {"a table value that is not quoted",
       "[routes]\napi = { target = 8080 }\n",
       {},
       path + ": route api: invalid syntax"},
      {"the error names the unquoted name",
       "[routes]\n\"we b\" = 1\n",
       {},
       path + ": route we b: unsupported route value \"1\""},
      {"a line without =",
       "[routes]\n  just words  \n",
       {},
       path + ": bad route line \"just words\""},
      {"a line of 65535 bytes is fine",
       "# " + std::string(65533, 'x') + "\n[routes]\na = \"1\"\n",
       {{"a", {"1", ""}}},
       ""},
      {"a line of 65536 bytes is not",
       "# " + std::string(65534, 'x') + "\n[routes]\n",
       {},
       path + ": line too long"},
  };
  for (const auto& tc : cases) {
    writeFile(path, tc.text);
    auto got = readOfficialRoutes(path);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().message(), tc.error) << tc.name;
    }
  }

  auto missing = readOfficialRoutes((dir.path() / "absent.toml").string());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  // A path that exists but cannot be read as a file must be an error; only a missing file may
  // count as having no routes.
  fs::create_directory(dir.path() / "dir.toml");
  auto isDir = readOfficialRoutes((dir.path() / "dir.toml").string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(),
            "read " + (dir.path() / "dir.toml").string() + ": is a directory");
}

TEST(XdgDir, BaseFromTheVariableOrTheHome) {
  struct Case {
    std::optional<std::string> var, home;
    std::string want;
  };
  // A set but empty variable counts as unset. The trailing slashes of "/data/" and "/home/u/" are
  // cleaned away. Without a home directory the base is ".", which cleaning removes, leaving the
  // relative "portalwire/work".
  std::vector<Case> cases = {
      {"/data/", "/home/u", "/data/portalwire/work"},
      {"", "/home/u", "/home/u/.local/share/portalwire/work"},
      {std::nullopt, "/home/u/", "/home/u/.local/share/portalwire/work"},
      {std::nullopt, "", "portalwire/work"},
      {std::nullopt, std::nullopt, "portalwire/work"},
  };
  for (const auto& tc : cases) {
    // A variable name of its own shows that xdgDir reads the name it is given. An empty optional
    // stands for a variable that is not set.
    EnvVar var("BURROW_TEST_XDG", tc.var);
    EnvVar home("HOME", tc.home);
    EXPECT_EQ(xdgDir("BURROW_TEST_XDG", ".local/share", {"portalwire", "work"}), tc.want);
  }
}

// A portalwire profile in a temporary XDG tree, and a configuration directory beside it.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is redirected before anything else, because Import finds the profile, the
    // route file and the default configuration path through it and would otherwise use those of
    // the user running the tests.
    data_.emplace("XDG_DATA_HOME", (root_.path() / "data").string());
    xdgConfig_.emplace("XDG_CONFIG_HOME", (root_.path() / "xdg-config").string());
    home_.emplace("HOME", (root_.path() / "home").string());

    // The key object is kept beside its PEM text so that a test can compare it with the public key
    // inside the written CSR.
    key_ = identity::testca::newKey(KeyKind::P256);
    keyPEM_ = identity::testca::pkcs8PEM(key_.get());
    identity::testca::LeafOptions leaf;
    // The certificate must name the tunnel's hostname for LoadCertificate to accept the imported
    // files; the wildcard covers names one label below it.
    leaf.dnsNames = {hostname, "*." + hostname};
    certPEM_ = ca_.issue(key_.get(), leaf);

    writeProfile("default");
    writeFile(routeFile("default"),
              "[routes]\nweb = \"3000\"\n"
              "api = { target = \"127.0.0.1:8080\", proxy_protocol = \"v2\" }\n");
  }

  // Mirrors the path Import builds from XDG_DATA_HOME, and has to change together with it.
  fs::path profileDir(const std::string& p) const {
    return root_.path() / "data" / "portalwire" / p;
  }
  // Route files live in the configuration tree, not in the profile directory, so removing a
  // profile's data leaves its routes in place.
  fs::path routeFile(const std::string& p) const {
    return root_.path() / "xdg-config" / "portalwire" / (p + ".toml");
  }
  // SetUp does not create this directory, so a test can tell whether Import did.
  fs::path configPath() const { return root_.path() / "cfg" / "burrow" / "config.json"; }

  void writeProfile(const std::string& p) {
    fs::path dir = profileDir(p);
    // createdAt is a key the import does not know, so each successful import also shows that
    // unknown keys are ignored.
    writeFile(dir / "tunnel.json",
              R"({"id":"tun_42","hostname":")" + hostname +
                  R"(","certificateExpiry":"2027-03-01T10:00:00Z","createdAt":"x"})");
    // The white space around the token must be trimmed: the written configuration is expected to
    // hold "secret-token" alone.
    writeFile(dir / "token", "  secret-token\n");
    writeFile(dir / "private-key.pem", keyPEM_);
    writeFile(dir / "certificate.pem", certPEM_);
    writeFile(dir / "chain.pem", ca_.certificatePEM());
  }

  // A configuration directory of an earlier tunnel, with every file Import could touch.
  void writeExistingConfiguration() {
    // The old identity files are not valid PEM. Import replaces them without parsing them; of the
    // four it only reads csr.pem, to learn whether it can be read.
    fs::path dir = configPath().parent_path();
    // The old route and auto_connect are here to be lost: if the import merged into the earlier
    // configuration instead of replacing it, they would show up in the result.
    writeFile(configPath(),
              "{\n  \"api\": \"https://old.example\",\n  \"tunnel_id\": \"old\",\n"
              "  \"auto_connect\": true,\n  \"routes\": {\n    \"old\": {\n"
              "      \"target\": \"127.0.0.1:1\"\n    }\n  }\n}\n");
    writeFile(dir / "private-key.pem", "old key");
    writeFile(dir / "certificate.pem", "old certificate");
    writeFile(dir / "chain.pem", "old chain");
    writeFile(dir / "csr.pem", "old csr");
    fs::permissions(configPath(), fs::perms(0600));
  }

  ImportOptions options() const {
    ImportOptions o;
    o.API = "tunnel.example.net/";
    o.ConfigPath = configPath().string();
    // Without this, Import would stop at the existing configuration file before reading the
    // profile.
    o.Force = true;
    return o;
  }

  const std::string hostname = "abc123.tunnel.example.net";
  // Declared before the variables that point into it. Members are destroyed in reverse order, so
  // the EnvVar objects are gone before the directory is.
  TempDir root_;
  // Optional because each value is set in SetUp, not when the fixture is constructed.
  std::optional<EnvVar> data_, xdgConfig_, home_;
  TestCA ca_;
  identity::PKeyPtr key_;
  std::string keyPEM_;
  std::string certPEM_;
};

TEST_F(ImportTest, WritesTheConfigurationAndTheIdentityFiles) {
  writeExistingConfiguration();
  // A request for the same hostname made with an earlier key must not survive the import.
  identity::PKeyPtr earlierKey = identity::testca::newKey(KeyKind::P256);
  // Its hostname is right and only its key is wrong, so a check of the hostname alone would accept
  // this request. That is the reason for comparing public keys further down.
  auto staleCSR = identity::generateCSR(earlierKey.get(), hostname);
  ASSERT_TRUE(staleCSR);
  writeFile(configPath().parent_path() / "csr.pem", *staleCSR);
  auto got = Import(options());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TunnelID, "tun_42");
  EXPECT_EQ(got->Hostname, hostname);
  // The route file lists web first; the names come back sorted because the configuration's routes
  // are walked in order.
  EXPECT_EQ(got->Routes, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(got->ConfigPath, configPath().string());
  EXPECT_EQ(got->Source, profileDir("default").string());

  // The earlier configuration is replaced whole: no old route, no auto_connect.
  EXPECT_EQ(readFile(configPath()),
            "{\n"
            "  \"api\": \"https://tunnel.example.net\",\n"
            "  \"tunnel_id\": \"tun_42\",\n"
            "  \"hostname\": \"abc123.tunnel.example.net\",\n"
            "  \"token\": \"secret-token\",\n"
            "  \"certificate_expiry\": \"2027-03-01T10:00:00Z\",\n"
            "  \"routes\": {\n"
            "    \"api\": {\n"
            "      \"target\": \"127.0.0.1:8080\",\n"
            "      \"proxy_protocol\": \"v2\"\n"
            "    },\n"
            "    \"web\": {\n"
            "      \"target\": \"127.0.0.1:3000\"\n"
            "    }\n"
            "  }\n"
            "}\n");

  const config::Paths paths = config::ConfigPaths(configPath().string());
  EXPECT_EQ(readFile(paths.Key), keyPEM_);
  EXPECT_EQ(readFile(paths.Cert), certPEM_);
  EXPECT_EQ(readFile(paths.Chain), ca_.certificatePEM());
  // The key, the CSR and config.json, which holds the token, are for the owner only, while the
  // certificates may be read by others. The files replaced here had been written without regard to
  // these modes, so the import must set them itself.
  EXPECT_EQ(modeOf(paths.Key), 0600u);
  EXPECT_EQ(modeOf(paths.Cert), 0644u);
  EXPECT_EQ(modeOf(paths.Chain), 0644u);
  EXPECT_EQ(modeOf(paths.CSR), 0600u);
  EXPECT_EQ(modeOf(paths.Config), 0600u);
  EXPECT_EQ(modeOf(paths.Dir), 0700u);

  // csr.pem now holds a request for the hostname, signed by the imported key.
  const std::string csr = readFile(paths.CSR);
  // This looks at the hostname, and the key comparison below completes it; both are needed to rule
  // out the stale request.
  EXPECT_TRUE(identity::csrMatches(csr, hostname));
  const identity::testca::CSRContent request = identity::testca::readCSR(csr);
  ASSERT_NE(request.publicKey, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(request.publicKey.get(), key_.get()), 1);

  // The service can use what was written.
  auto cert = identity::LoadCertificate(paths, hostname);
  EXPECT_TRUE(cert) << cert.error().message();
  // The profile was only read.
  EXPECT_EQ(readFile(profileDir("default") / "token"), "  secret-token\n");
}

TEST_F(ImportTest, DefaultsForProfileAndConfigPath) {
  writeProfile("work");
  // "@" is a valid route name although it is no DNS label, and it needs no quotes in the route
  // file.
  writeFile(routeFile("work"), "[routes]\n@ = \"9000\"\n");
  // The chain is the one identity file of a profile that may be missing; the others stop the
  // import.
  fs::remove(profileDir("work") / "chain.pem");

  ImportOptions o = options();
  // An empty path selects config::DefaultPath(), which falls inside the temporary tree because
  // XDG_CONFIG_HOME points there.
  o.ConfigPath.clear();
  o.Profile = "work";
  auto got = Import(o);
  ASSERT_TRUE(got) << got.error().message();
  const fs::path defaultPath = root_.path() / "xdg-config" / "burrow" / "config.json";
  EXPECT_EQ(got->ConfigPath, defaultPath.string());
  EXPECT_EQ(got->Routes, (std::vector<std::string>{"@"}));
  // Without chain.pem an empty chain is written.
  const fs::path chain = defaultPath.parent_path() / "chain.pem";
  ASSERT_TRUE(fs::exists(chain));
  EXPECT_EQ(readFile(chain), "");
  EXPECT_EQ(modeOf(chain), 0644u);

  // An empty profile name reads "default", with its own route file.
  o.Profile.clear();
  // The second import writes over the first one's files at the same default path, which Force,
  // still set in o, allows.
  got = Import(o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, profileDir("default").string());
  EXPECT_EQ(got->Routes, (std::vector<std::string>{"api", "web"}));
}

TEST_F(ImportTest, WithoutARouteFileThereAreNoRoutes) {
  fs::remove(routeFile("default"));
  auto got = Import(options());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Routes.empty());
  // Loading the file back shows that the configuration is complete and usable without routes, with
  // the token in place.
  auto cfg = config::Load(configPath().string());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE((*cfg)->Routes.empty());
  EXPECT_EQ((*cfg)->Token, "secret-token");
}

TEST_F(ImportTest, AFailedImportLeavesTheConfigurationUnchanged) {
  const std::string source = profileDir("default").string();
  const std::string routes = routeFile("default").string();
  struct Case {
    const char* name;
    // Run after a full valid set-up, so each case describes only the damage it does. The lambdas
    // capture by reference and are called inside this test, while what they refer to still exists.
    std::function<void()> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {"token with only a line feed", [&] { writeFile(profileDir("default") / "token", "\n"); },
       "official token file is empty"},
      {"bad route line", [&] { writeFile(routeFile("default"), "[routes]\nweb 3000\n"); },
       routes + ": bad route line \"web 3000\""},
      {"bare number", [&] { writeFile(routeFile("default"), "[routes]\nweb = 3000\n"); },
       routes + ": route web: unsupported route value \"3000\""},
      {"route named Web", [&] { writeFile(routeFile("default"), "[routes]\nWeb = \"3000\"\n"); },
       "invalid route name \"Web\" (use @ or one lowercase DNS label)"},
      {"bad target", [&] { writeFile(routeFile("default"), "[routes]\nweb = \"65536\"\n"); },
       "target \"127.0.0.1:65536\" has an invalid port"},
      {"bad proxy protocol",
       [&] {
         writeFile(routeFile("default"), "[routes]\nweb = {target=\"1\",proxy_protocol=\"v3\"}\n");
       },
       "invalid proxy protocol \"v3\""},
      {"no tunnel.json", [&] { fs::remove(profileDir("default") / "tunnel.json"); },
       "official tunnel.json: open " + source + "/tunnel.json: no such file or directory"},
      {"tunnel.json not JSON", [&] { writeFile(profileDir("default") / "tunnel.json", "{"); },
       "official tunnel.json: incomplete JSON"},
      {"tunnel.json without hostname",
       [&] { writeFile(profileDir("default") / "tunnel.json", R"({"ID":"t","hostname":null})"); },
       "official tunnel.json has no id/hostname"},
      {"hostname with a line feed",
       [&] {
         // In a raw string \n is a backslash and an n, so it is the JSON parser that turns it into
         // a line feed. The hostname check sees the real control character, and the message shows
         // it escaped again.
         writeFile(profileDir("default") / "tunnel.json",
                   R"({"id":"t","hostname":"evil.example\nforged"})");
       },
       "official tunnel.json: invalid hostname \"evil.example\\nforged\""},
      {"hostname with a path",
       [&] {
         writeFile(profileDir("default") / "tunnel.json",
                   R"({"id":"t","hostname":"x.example/../etc"})");
       },
       "official tunnel.json: invalid hostname \"x.example/../etc\""},
      {"wildcard hostname",
       [&] { writeFile(profileDir("default") / "tunnel.json", R"({"id":"t","hostname":"*.x"})"); },
       "official tunnel.json: invalid hostname \"*.x\""},
      {"no token", [&] { fs::remove(profileDir("default") / "token"); },
       "official token: open " + source + "/token: no such file or directory"},
      {"no key", [&] { fs::remove(profileDir("default") / "private-key.pem"); },
       "official private key: open " + source + "/private-key.pem: no such file or directory"},
      {"not a key", [&] { writeFile(profileDir("default") / "private-key.pem", "garbage"); },
       "official private key: not a PEM private key"},
      {"no certificate", [&] { fs::remove(profileDir("default") / "certificate.pem"); },
       "official certificate: open " + source + "/certificate.pem: no such file or directory"},
      {"chain unreadable",
       [&] {
         // A missing chain is allowed, so deleting the file would not fail. A directory in its
         // place exists but cannot be read, and that must not be taken for "no chain".
         fs::remove(profileDir("default") / "chain.pem");
         fs::create_directory(profileDir("default") / "chain.pem");
       },
       "official chain: read " + source + "/chain.pem: is a directory"},
  };
  for (const auto& tc : cases) {
    // The trees are rebuilt for each case, otherwise the damage done by one would decide the
    // result of the next.
    fs::remove_all(root_.path() / "data");
    fs::remove_all(root_.path() / "xdg-config");
    fs::remove_all(root_.path() / "cfg");
    writeProfile("default");
    writeFile(routeFile("default"), "[routes]\nweb = \"3000\"\n");
    writeExistingConfiguration();
    // Taken before the damage, which touches only the profile and the route file, so both
    // snapshots describe the directory Import must leave alone.
    const auto before = snapshot(root_.path() / "cfg");
    tc.spoil();

    auto got = Import(options());
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    EXPECT_EQ(snapshot(root_.path() / "cfg"), before) << tc.name;
  }
}

TEST_F(ImportTest, AFailedWriteLeavesTheEarlierFilesWhole) {
  struct Case {
    const char* step;
    const char* file;
  };
  // A failed write hits while the new files are still being staged, before an earlier file has
  // been replaced. A failed rename hits during Commit. For config.json, which comes last, the new
  // key, certificates and CSR are already in place by then, so the old ones have to be put back.
  const Case cases[] = {
      {"write", "/private-key.pem"},  {"write", "/chain.pem"}, {"write", "/config.json"},
      {"rename", "/certificate.pem"}, {"rename", "/csr.pem"},  {"rename", "/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.file);
    fs::remove_all(root_.path() / "cfg");
    writeExistingConfiguration();
    // Import sets this directory to 0700 before it stages anything. Starting with that mode keeps
    // the change out of the comparison, since the snapshot of "cfg" includes the mode of "burrow"
    // inside it.
    fs::permissions(configPath().parent_path(), fs::perms(0700));
    const auto before = snapshot(root_.path() / "cfg");
    // Declared outside the block so that the result can be examined after the fault object is
    // gone.
    Result<ImportResult> got;
    {
      FileFault fault(c.step, c.file);
      got = Import(options());
      // Proves that the import reached the chosen step on the chosen file, so the failure checked
      // below is the one provoked here.
      EXPECT_EQ(fault.hits(), 1);
    }
    ASSERT_FALSE(got);
    // Only the start is compared: the message must name the operation that failed, "write" or
    // "rename".
    EXPECT_TRUE(got.error().message().starts_with(std::string(c.step) + " "))
        << got.error().message();
    // Byte for byte, mode for mode, and no temporary file left.
    EXPECT_EQ(snapshot(root_.path() / "cfg"), before);
  }
  // Without a fault the same import goes through.
  auto got = Import(options());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->TunnelID, "tun_42");
}

TEST_F(ImportTest, ANewDirectoryIsNotCreatedWhenTheImportFails) {
  // Not an empty file: the token becomes empty only once white space is trimmed. That is noticed
  // after the routes have been added, close to the end of the checks, but still before the
  // directory is made.
  writeFile(profileDir("default") / "token", " \t\n");
  auto got = Import(options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "official token file is empty");
  // Neither the fixture nor this test created "cfg", so its absence means that Import stopped
  // before MkdirAll.
  EXPECT_FALSE(fs::exists(root_.path() / "cfg"));
}

TEST_F(ImportTest, WithoutForceAnExistingConfigurationIsLeftAlone) {
  writeExistingConfiguration();
  const auto before = snapshot(root_.path() / "cfg");
  // Nothing of the profile is read: even a missing profile reports only the existing file.
  fs::remove_all(root_.path() / "data");
  ImportOptions o = options();
  // The existence check comes after the profile name and the API have been accepted, so those must
  // be valid here for this message to appear.
  o.Force = false;
  auto got = Import(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            configPath().string() + " already exists; use --force to overwrite");
  EXPECT_EQ(snapshot(root_.path() / "cfg"), before);

  // A directory at the path counts as existing too.
  o.ConfigPath = (root_.path() / "cfg").string();
  got = Import(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), o.ConfigPath + " already exists; use --force to overwrite");
}

TEST_F(ImportTest, OptionsAreCheckedFirst) {
  struct Case {
    std::string profile, api, want;
  };
  // The profile name becomes part of the paths that are read, so it must be a DNS label, and it is
  // checked before the API. An empty API is refused by Import itself; three spaces get past that
  // test and are refused by NormalizeAPI in other words. The last two leave the profile empty,
  // which means "default", so the API is what fails.
  std::vector<Case> cases = {
      {"@", "https://x", "invalid profile name \"@\""},
      {"Work", "https://x", "invalid profile name \"Work\""},
      {"a.b", "https://x", "invalid profile name \"a.b\""},
      {"default", "", "--api is required"},
      {"default", "   ", "api is required"},
      {"", "ftp://x", "api scheme must be http or https, got \"ftp\""},
      {"", "https://", "invalid api URL \"https://\""},
  };
  writeExistingConfiguration();
  const auto before = snapshot(root_.path() / "cfg");
  for (const auto& tc : cases) {
    ImportOptions o = options();
    o.Profile = tc.profile;
    o.API = tc.api;
    auto got = Import(o);
    ASSERT_FALSE(got) << tc.profile << " " << tc.api;
    EXPECT_EQ(got.error().message(), tc.want);
  }
  // Compared once after the loop, as no case may change anything: a write by one of them would
  // still show here.
  EXPECT_EQ(snapshot(root_.path() / "cfg"), before);
}

TEST_F(ImportTest, AWriteFailureIsTheOperatingSystemsMessage) {
  // The configuration directory cannot be created: its parent is a file.
  writeFile(root_.path() / "cfg", "not a directory");
  ImportOptions o = options();
  o.ConfigPath = (root_.path() / "cfg" / "burrow" / "config.json").string();
  auto got = Import(o);
  ASSERT_FALSE(got);
  // The message names "cfg", not the deeper directory that was asked for, because creation stops
  // at the first part of the path that is not a directory.
  EXPECT_EQ(got.error().message(),
            "mkdir " + (root_.path() / "cfg").string() + ": not a directory");
}

TEST_F(ImportTest, ACSRFailureLeavesConfigJSONAsItWas) {
  writeExistingConfiguration();
  const fs::path csr = configPath().parent_path() / "csr.pem";
  fs::remove(csr);
  // A directory at the CSR's path makes reading the old CSR fail with something other than "does
  // not exist", which stops the import before the first file is staged.
  fs::create_directories(csr / "x");
  // Only config.json is compared. Import has already set the directory to 0700 by the time it
  // looks at the CSR, so a snapshot of the whole tree could differ in that mode.
  const std::string before = readFile(configPath());
  auto got = Import(options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "local CSR: read " + csr.string() + ": is a directory");
  EXPECT_EQ(readFile(configPath()), before);
}

}  // namespace
}  // namespace burrow::importer
