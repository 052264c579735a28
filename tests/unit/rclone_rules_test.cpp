// What `deploy` hands rclone: where it looks for the program, what a target with parameters turns
// into (the text printed, the argument, the variables only rclone's process gets), how a site's
// path is written so that rclone never reads it as a remote, where rclone would find its
// configuration file, and which targets go through rclone's S3 backend.

#include <gtest/gtest.h>

#include "publisher/rules/rclone_rules.h"
#include "support/fake_environment.h"

namespace qm::publish {
namespace {

using Strings = std::vector<std::string>;
using Variables = std::vector<std::pair<std::string, std::string>>;
// rcloneCandidates, rcloneConfigFiles, usesS3 and rcloneLocalPath take the system as an argument
// instead of asking the build, so the Windows rows run on a POSIX machine too and the other way
// round. rcloneTarget takes none: it reads a target the same way on both.
constexpr HostSystem kPosix = HostSystem::posix;
constexpr HostSystem kWindows = HostSystem::windows;

// PATH is split at ':' on POSIX and at ';' on Windows, empty entries are dropped, and the
// program's name is joined to what is left. ":/usr/bin::" splits into four entries, three of them
// empty, so one candidate remains. The order is kept because a lookup through PATH takes the first
// match.
TEST(RcloneLookup, EveryNonEmptyEntryOfPathInOrder) {
  // A quoted Windows entry is unwrapped before the join. The quotes around C:\My;Tools keep its
  // ';' from splitting it, and an entry of two quotes alone is empty once unwrapped, so it is
  // dropped like any empty one.
  struct Case {
    const char* why;
    HostSystem system;
    const char* path;
    Strings want;
  } cases[] = {
      {"entries in order", kPosix, "/usr/local/bin:/usr/bin", {"/usr/local/bin/rclone", "/usr/bin/rclone"}},
      {"an empty entry is not the working directory", kPosix, ":/usr/bin::", {"/usr/bin/rclone"}},
      {"nothing but separators", kPosix, "::", {}},
      {"an empty PATH", kPosix, "", {}},
      {"a trailing slash is not doubled", kPosix, "/opt/rclone/", {"/opt/rclone/rclone"}},
      {"Windows splits at ';' only: a drive's colon stays",
       kWindows,
       "C:\\Windows;C:\\Tools\\rclone",
       {"C:\\Windows\\rclone.exe", "C:\\Tools\\rclone\\rclone.exe"}},
      {"Windows: empty entries dropped", kWindows, ";C:\\bin;;", {"C:\\bin\\rclone.exe"}},
      {"Windows: a quoted entry, which may hold a ';'",
       kWindows,
       "\"C:\\My;Tools\";\"\"",
       {"C:\\My;Tools\\rclone.exe"}},
      {"Windows: a quoted entry without one",
       kWindows,
       "\"C:\\Program Files\\rclone\\\"",
       {"C:\\Program Files\\rclone\\rclone.exe"}},
  };
  // The lists are compared whole, so a missing, extra or reordered candidate fails its row.
  for (const Case& c : cases) EXPECT_EQ(rcloneCandidates(c.path, c.system), c.want) << c.why;
}

// One parse gives three results: the text shown has *** for each given value, the argument has
// lost its parameters, and the environment holds them under RCLONE_CONFIG_, the remote's name and
// the key, in upper case. An on-the-fly remote has no name of its own, so it becomes QMDEPLOY and
// needs a TYPE variable; a configured one keeps its name and its configured type.
TEST(RcloneTarget, ParametersGoToTheEnvironmentAndArePrintedHidden) {
  // A repeated key shows where the results differ. ":s3,region=a,region=b:x" is shown with both
  // pairs, each hidden, but yields a single REGION variable, with the value b. A bare key such as
  // env_auth is shown as it is and becomes "true".
  struct Case {
    const char* why;
    const char* target;
    const char* shown;
    const char* argument;
    Variables environment;
  } cases[] = {
      {"a local folder goes as it is", "/srv/quillmoth", "/srv/quillmoth", "/srv/quillmoth", {}},
      {"a configured remote without parameters",
       "quillmoth:bucket/live",
       "quillmoth:bucket/live",
       "quillmoth:bucket/live",
       {}},
      {"an on-the-fly remote without parameters", ":local:/srv/x", ":local:/srv/x", ":local:/srv/x", {}},
      {"a slash before the colon: a local path", "site/a:b", "site/a:b", "site/a:b", {}},
      {"keys of an on-the-fly remote: a remote of our own in the environment",
       ":s3,access_key_id=AKIA1,secret_access_key=s3cr3t:bucket/live",
       ":s3,access_key_id=***,secret_access_key=***:bucket/live",
       "QMDEPLOY:bucket/live",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "s3"},
        {"RCLONE_CONFIG_QMDEPLOY_ACCESS_KEY_ID", "AKIA1"},
        {"RCLONE_CONFIG_QMDEPLOY_SECRET_ACCESS_KEY", "s3cr3t"}}},
      {"a bare parameter means true and has nothing to hide",
       ":s3,env_auth,region=eu-west-1:b",
       ":s3,env_auth,region=***:b",
       "QMDEPLOY:b",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "s3"},
        {"RCLONE_CONFIG_QMDEPLOY_ENV_AUTH", "true"},
        {"RCLONE_CONFIG_QMDEPLOY_REGION", "eu-west-1"}}},
      {"quoted values hold ',' and ':', and a doubled quote is one",
       ":sftp,host=h,pass='it''s:a,b',key_file=\"/k\":path",
       ":sftp,host=***,pass=***,key_file=***:path",
       "QMDEPLOY:path",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "sftp"},
        {"RCLONE_CONFIG_QMDEPLOY_HOST", "h"},
        {"RCLONE_CONFIG_QMDEPLOY_PASS", "it's:a,b"},
        {"RCLONE_CONFIG_QMDEPLOY_KEY_FILE", "/k"}}},
      {"an empty value, and the root of the remote",
       ":s3,session_token=:",
       ":s3,session_token=***:",
       "QMDEPLOY:",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "s3"}, {"RCLONE_CONFIG_QMDEPLOY_SESSION_TOKEN", ""}}},
      {"a parameter given twice: the last counts, as in rclone",
       ":s3,region=a,region=b:x",
       ":s3,region=***,region=***:x",
       "QMDEPLOY:x",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "s3"}, {"RCLONE_CONFIG_QMDEPLOY_REGION", "b"}}},
      {"an on-the-fly remote's type is its name",
       ":local,type=s3:/x",
       ":local,type=***:/x",
       "QMDEPLOY:/x",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "local"}}},
      {"a configured remote's overrides: its own variables, which beat its configuration file",
       "my-bucket.eu,secret_access_key=s3cr3t:live",
       "my-bucket.eu,secret_access_key=***:live",
       "my-bucket.eu:live",
       {{"RCLONE_CONFIG_MY-BUCKET.EU_SECRET_ACCESS_KEY", "s3cr3t"}}},
      {"a value that is itself a connection string is hidden whole",
       ":crypt,remote=':s3,secret_access_key=k:b',password=p:",
       ":crypt,remote=***,password=***:",
       "QMDEPLOY:",
       {{"RCLONE_CONFIG_QMDEPLOY_TYPE", "crypt"},
        {"RCLONE_CONFIG_QMDEPLOY_REMOTE", ":s3,secret_access_key=k:b"},
        {"RCLONE_CONFIG_QMDEPLOY_PASSWORD", "p"}}},
  };
  for (const Case& c : cases) {
    auto got = rcloneTarget(c.target);
    // An ASSERT ends the whole test at the first target that does not parse, because `got` then
    // holds an error and the lines below would read a value that is not there.
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(got->shown, c.shown) << c.why;
    EXPECT_EQ(got->argument, c.argument) << c.why;
    // Pairs are compared in order: TYPE first where there is one, then the parameters as the
    // target lists them.
    EXPECT_EQ(got->environment, c.environment) << c.why;
  }
}

// Names are checked as well as quotes and separators. "se-cret" fails as a parameter's name, while
// a remote's name may hold a '-' (my-bucket.eu above) but not start with one. A string that ends
// before its closing ':' is an error too, not a local path.
TEST(RcloneTarget, ConnectionStringsRcloneRefusesAreRefusedWithoutTheirValues) {
  struct Case {
    const char* target;
    const char* why;
  } cases[] = {
      {":s3,secret_access_key='s3cr3t:b", "a quoted value is not closed"},
      {":s3,secret_access_key='s3cr3t'x:b", "a quoted value is followed by something other than ',' or ':'"},
      {":s3,secret_access_key=s3cr3t", "a parameter needs a ',' or ':' after it"},
      {":s3,,x=s3cr3t:b", "a parameter without a name"},
      {":s3,se-cret=s3cr3t:b", "a parameter's name holds a character rclone does not allow"},
      {"::b", "a remote's name is empty"},
      {":,x=s3cr3t:b", "a remote's name is empty"},
      {":s3/x,k=s3cr3t:b", "a remote's name holds a character rclone does not allow"},
      {"-remote,k=s3cr3t:b", "a remote's name holds a character rclone does not allow"},
  };
  for (const Case& c : cases) {
    auto got = rcloneTarget(c.target);
    ASSERT_FALSE(got) << c.target;
    // The message is compared in full, so adding the offending text to it would fail here.
    EXPECT_EQ(got.error().message(), "the target's connection string cannot be read (" + std::string(c.why) + ")");
    // Checked apart from the wording so that the rule outlives a change of the sentence: the value
    // after '=' stays out of the message.
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << c.target;
  }
  // The bytes C3 BC are a u with two dots in UTF-8. The literal is cut after them because a
  // hexadecimal escape runs on through every hexadecimal digit that follows, and the 'c' of "cket"
  // would be taken as one.
  auto beyondAscii = rcloneTarget(
      "b\xC3\xBC"
      "cket,secret_access_key=s3cr3t:x");
  ASSERT_FALSE(beyondAscii);
  EXPECT_EQ(beyondAscii.error().message().find("s3cr3t"), std::string::npos);
}

// At most one of the two fields is set in a row: the backend for an on-the-fly remote, the remote
// for a configured one, neither for a local path. Parameters do not change that, and a ':' inside
// quotes, as in the endpoint row, does not end the name part.
TEST(RcloneTarget, SaysWhichBackendOrRemoteItNames) {
  struct Case {
    const char* target;
    const char* backend;
    const char* remote;
  } cases[] = {
      {"/srv/quillmoth", "", ""},
      {"site/a:b", "", ""},  // a local path, whatever follows the slash
      {"quillmoth:my-bucket/live", "", "quillmoth"},
      {"quillmoth,secret_access_key=k:live", "", "quillmoth"},
      {":s3:bucket/live", "s3", ""},
      {":s3,endpoint='http://127.0.0.1:1':bucket/live", "s3", ""},
      {":local,type=s3:/x", "local", ""},  // rclone ignores a type beside an on-the-fly backend
      {"C:\\site", "", "C"},               // a drive on Windows: usesS3 knows
  };
  for (const Case& c : cases) {
    auto got = rcloneTarget(c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->backend, c.backend) << c.target;
    EXPECT_EQ(got->remote, c.remote) << c.target;
  }
}

// Where rclone 1.60 looks when it is not told (fs/config/config.go, makeConfigPath, and the home
// folder of github.com/mitchellh/go-homedir), in its order.
TEST(RcloneConfigFiles, TheDefaultPlacesInRclonesOrder) {
  // No list and a short list mean different things. Without a home folder POSIX gives nullopt, as
  // the places cannot be told from the variables; Windows still gives the places it knows, which
  // for HOMEDRIVE alone is just the one beside the program.
  struct Case {
    const char* why;
    HostSystem system;
    // Pairs let a row leave a variable out or set it to an empty string; the XDG_CONFIG_HOME and
    // HOME rows expect both to count as unset.
    std::vector<std::pair<const char*, const char*>> variables;
    const char* programFolder;
    std::optional<Strings> want;
  } cases[] = {
      {"POSIX: beside the program, then below HOME",
       kPosix,
       {{"HOME", "/home/ann"}},
       "/usr/bin",
       Strings{"/usr/bin/rclone.conf", "/home/ann/.config/rclone/rclone.conf", "/home/ann/.rclone.conf"}},
      {"POSIX: XDG_CONFIG_HOME comes before HOME's .config, which is still looked at",
       kPosix,
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg/"}},
       "/opt/rclone/",
       Strings{"/opt/rclone/rclone.conf", "/cfg/rclone/rclone.conf", "/home/ann/.config/rclone/rclone.conf",
               "/home/ann/.rclone.conf"}},
      {"POSIX: an empty XDG_CONFIG_HOME counts as unset",
       kPosix,
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}},
       "/b",
       Strings{"/b/rclone.conf", "/h/.config/rclone/rclone.conf", "/h/.rclone.conf"}},
      {"POSIX: APPDATA is Windows' alone",
       kPosix,
       {{"HOME", "/h"}, {"APPDATA", "/appdata"}},
       "/b",
       Strings{"/b/rclone.conf", "/h/.config/rclone/rclone.conf", "/h/.rclone.conf"}},
      {"POSIX without HOME: rclone asks the user list, which we do not read", kPosix, {}, "/b", std::nullopt},
      {"POSIX with an empty HOME: the same", kPosix, {{"HOME", ""}, {"XDG_CONFIG_HOME", "/c"}}, "/b", std::nullopt},
      {"Windows: beside the program, %APPDATA%, XDG_CONFIG_HOME, then the profile",
       kWindows,
       {{"APPDATA", "C:\\Users\\Ann\\AppData\\Roaming"},
        {"XDG_CONFIG_HOME", "D:\\cfg"},
        {"USERPROFILE", "C:\\Users\\Ann"}},
       "C:\\Tools\\rclone",
       Strings{"C:\\Tools\\rclone\\rclone.conf", "C:\\Users\\Ann\\AppData\\Roaming\\rclone\\rclone.conf",
               "D:\\cfg\\rclone\\rclone.conf", "C:\\Users\\Ann\\.config\\rclone\\rclone.conf",
               "C:\\Users\\Ann\\.rclone.conf"}},
      {"Windows: HOME wins over USERPROFILE",
       kWindows,
       {{"HOME", "E:\\home"}, {"USERPROFILE", "C:\\Users\\Ann"}},
       "C:\\bin",
       Strings{"C:\\bin\\rclone.conf", "E:\\home\\.config\\rclone\\rclone.conf", "E:\\home\\.rclone.conf"}},
      {"Windows: HOMEDRIVE and HOMEPATH together, without USERPROFILE",
       kWindows,
       {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\Bo"}},
       "C:\\bin",
       Strings{"C:\\bin\\rclone.conf", "C:\\Users\\Bo\\.config\\rclone\\rclone.conf", "C:\\Users\\Bo\\.rclone.conf"}},
      {"Windows: HOMEDRIVE alone is no home",
       kWindows,
       {{"HOMEDRIVE", "C:"}},
       "C:\\bin",
       Strings{"C:\\bin\\rclone.conf"}},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a HOME or APPDATA from the row before cannot add a place to this
    // one.
    testing::FakeEnvironment environment;
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    EXPECT_EQ(rcloneConfigFiles(environment, c.programFolder, c.system), c.want) << c.why;
  }
}

// The first source that gives a type decides: the backend in the target, then a type among its
// parameters, then the TYPE variable in the environment. With none of these, a configuration file
// leads to askRclone and its absence to no.
TEST(RcloneS3Backend, OnTheFlyByItsNameConfiguredByItsTypeInRclonesOrder) {
  using B = S3Backend;
  struct Case {
    const char* why;
    const char* target;
    std::vector<std::pair<const char*, const char*>> variables;
    // Tells whether there is a configuration file, not what it says. That is why the answer can be
    // askRclone: the type in the file has to come from rclone itself.
    bool configFile;
    HostSystem system;
    S3Backend want;
  } cases[] = {
      {"an on-the-fly S3 remote", ":s3,endpoint=x:bucket", {}, false, kPosix, B::yes},
      {"an on-the-fly S3 remote without parameters", ":s3:bucket", {}, true, kPosix, B::yes},
      {"another backend", ":sftp,host=h:path", {}, true, kPosix, B::no},
      {"a local folder", "/srv/site", {{"RCLONE_CONFIG_SRV_TYPE", "s3"}}, true, kPosix, B::no},
      {"a configured remote's type in the environment",
       "quillmoth:b/live",
       {{"RCLONE_CONFIG_QUILLMOTH_TYPE", "s3"}},
       false,
       kPosix,
       B::yes},
      {"the environment's type beats the file's: rclone is not asked",
       "quillmoth:b",
       {{"RCLONE_CONFIG_QUILLMOTH_TYPE", "sftp"}},
       true,
       kPosix,
       B::no},
      {"a type given with the target beats the environment's",
       "quillmoth,type=s3:b",
       {{"RCLONE_CONFIG_QUILLMOTH_TYPE", "sftp"}},
       true,
       kPosix,
       B::yes},
      {"a name with a '-' keeps it in the variable's name",
       "my-s3:b",
       {{"RCLONE_CONFIG_MY-S3_TYPE", "s3"}},
       false,
       kPosix,
       B::yes},
      {"no type in the environment, a configuration file: rclone tells", "quillmoth:b", {}, true, kPosix, B::askRclone},
      {"no type anywhere and no file: not a remote rclone knows", "quillmoth:b", {}, false, kPosix, B::no},
      {"Windows: a drive letter is a local path", "C:\\site", {{"RCLONE_CONFIG_C_TYPE", "s3"}}, true, kWindows, B::no},
      {"POSIX: a one-letter remote is a remote", "c:b", {{"RCLONE_CONFIG_C_TYPE", "s3"}}, true, kPosix, B::yes},
  };
  for (const Case& c : cases) {
    // The target goes through the real parser, so a type written into it reaches usesS3 as part of
    // the parsed target and not through the fake environment. In the "quillmoth,type=s3:b" row the
    // two disagree, and the target's s3 wins over sftp.
    auto target = rcloneTarget(c.target);
    ASSERT_TRUE(target) << c.why;
    testing::FakeEnvironment environment;
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    // The system matters for one-letter names: "C:\site" stays local on Windows even with
    // RCLONE_CONFIG_C_TYPE set to s3, while "c:b" on POSIX is the remote c.
    EXPECT_EQ(usesS3(*target, environment, c.configFile, c.system), c.want) << c.why;
  }
}

// The name has to match whole and in the same case, up to its colon. The padding after the colon
// is no part of the type.
TEST(RcloneS3Backend, ARemotesTypeAsListremotesPrintsIt) {
  // rclone listremotes --long: each name with its colon, padded to the longest, a blank, the type.
  const std::string listing =
      "my bucket: s3\n"
      "quillmoth: alias\n"
      "qm-s3:     s3\n"
      "untyped:   \n";
  // An empty string means the remote is listed without a type; nullopt means it is not listed. A
  // caller that treats them alike loses that difference.
  struct Case {
    const char* remote;
    std::optional<std::string> want;
  } cases[] = {
      {"my bucket", "s3"},     // a blank inside a name
      {"quillmoth", "alias"},  // a remote that wraps another is its own type
      {"qm-s3", "s3"},
      {"untyped", ""},
      {"qm", std::nullopt},  // a prefix of a name is not the name
      {"QUILLMOTH", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listedRemoteType(listing, c.remote), c.want) << c.remote;
  // The '\r' before each line feed must go, or the type would be "sftp\r" and equal no backend's
  // name.
  EXPECT_EQ(listedRemoteType("a: s3\r\nb: sftp\r\n", "b"), "sftp");  // Windows' line ends
  EXPECT_EQ(listedRemoteType("", "quillmoth"), std::nullopt);
}

// The rule rests on what RcloneTarget shows above: a slash before the first colon makes a local
// path. Putting "./" in front of a path that is not absolute therefore settles it, whatever colons
// follow: "build:1/site" becomes "./build:1/site".
TEST(RcloneLocalPath, ASiteIsNeverReadAsARemote) {
  // Absolute paths pass unchanged. On Windows a drive or a UNC path counts as absolute, so the
  // same "C:" start that stays bare there gets "./" on POSIX.
  struct Case {
    const char* why;
    HostSystem system;
    const char* path;
    const char* want;
  } cases[] = {
      {"absolute", kPosix, "/srv/site", "/srv/site"},
      {"relative", kPosix, "site", "./site"},
      {"a colon before the first slash", kPosix, "build:1/site", "./build:1/site"},
      {"what Windows calls a drive is a name here", kPosix, "C:site", "./C:site"},
      {"Windows: a drive", kWindows, "C:\\site", "C:\\site"},
      {"Windows: a UNC path", kWindows, "\\\\server\\share\\site", "\\\\server\\share\\site"},
      {"Windows: relative with a colon", kWindows, "build:1\\site", "./build:1\\site"},
  };
  for (const Case& c : cases) EXPECT_EQ(rcloneLocalPath(c.path, c.system), c.want) << c.why;
}

}  // namespace
}  // namespace qm::publish
