#include <windows.h>

#include "contract/contract_support.h"

namespace qm::contract {

void makeFolder(const std::string& path) { CreateDirectoryW(testing::wide(path).c_str(), nullptr); }
bool underWine() { return testing::underWine(); }

std::string testDataDir() {
  // Linux paths appear under Wine's Z: drive.
  std::string dir = TEST_DATA_DIR;
  if (dir.starts_with("/")) dir = "Z:" + dir;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return dir;
}
bool makeLink(const std::string& target, const std::string& link) { return testing::makeUnixLink(target, link); }
void removeLink(const std::string& link) { testing::unlinkUnix(link); }

ReportingProgram reportingProgram() { return {winpath::join({testing::supportBinDir(), "fake_game.exe"}), {}}; }

void setVariable(const char* name, const char* value) {
  SetEnvironmentVariableW(testing::wide(name).c_str(), value != nullptr ? testing::wide(value).c_str() : nullptr);
}

std::string workingDirectoryName(const std::string& path) { return path; }

const HttpServers& httpServers() {
  static const HttpServers servers = [] {
    HttpServers s{testing::serverUrl("QUILLMOTH_TEST_SERVER"), testing::serverUrl("QUILLMOTH_TEST_TLS_SERVER"),
                  testing::serverUrl("QUILLMOTH_TEST_UNTRUSTED_SERVER"), ""};
    if (s.plain.empty() || s.tls.empty() || s.untrusted.empty()) {
      s.missing = "no test servers: tests/e2e/test_http_client.py runs these cases with them";
    }
    return s;
  }();
  return servers;
}

TrustTestsAuthority::TrustTestsAuthority() = default;
TrustTestsAuthority::~TrustTestsAuthority() = default;

}  // namespace qm::contract
