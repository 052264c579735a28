// What platform/files.h does the same way on every system: the drawing of temporary names and the
// writing of a whole file through NewFile. The creation itself is each system's (createAt).

#include <chrono>
#include <random>
#include <thread>

#include "base/text.h"
#include "platform/files.h"

namespace qm::fs {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// One engine per thread (the publisher writes objects on several), seeded from the system's
// randomness and the clock, in case the former is weak.
std::uint32_t randomNumber() {
  thread_local std::mt19937 engine{static_cast<std::uint32_t>(
      std::random_device{}() ^ static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()))};
  return static_cast<std::uint32_t>(engine());
}

std::string inFolder(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (!isSeparator(path.back())) path += kSeparator;
  return path + std::string(name);
}

// The folder that holds `path`: empty when it is a bare name (the working directory).
std::string folderOf(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !isSeparator(path[at - 1])) --at;
  if (at == 0) return {};
  std::string_view folder = path.substr(0, at);
  while (folder.size() > 1 && isSeparator(folder.back())) folder.remove_suffix(1);
  return std::string(folder);
}

}  // namespace

Result<NewFile> NewFile::create(std::string_view folder, const Options& options) {
  for (int attempt = 0; attempt < options.name.attempts; ++attempt) {
    std::uint32_t number = options.name.draw ? options.name.draw() : randomNumber();
    auto created = createAt(inFolder(folder, std::string(options.name.prefix) + std::to_string(number)), options);
    if (!created) return std::unexpected(created.error());
    if (*created) return std::move(**created);
  }
  return fail(format("create %s: no free name after %d attempts",
                     inFolder(folder, std::string(options.name.prefix) + "*").c_str(), options.name.attempts));
}

Status NewFile::renameOver(std::string_view destination) {
  if (handle_ || !owned_) return fail("rename " + path_ + ": not a kept file of this writer");
  if (Status renamed = renameReplace(path_, destination); !renamed) return renamed;
  owned_ = false;
  discard();  // nothing left to remove: ends the hand-over
  if (flush_ != Flush::dataAndFolder) return {};
  std::string folder = folderOf(destination);
  return flushDirectory(folder.empty() ? "." : folder);
}

std::string NewFile::release() {
  owned_ = false;
  discard();
  return path_;
}

Status writeFile(std::string_view path, std::string_view bytes, const NewFile::Options& options) {
  auto file = NewFile::create(folderOf(path), options);
  if (!file) return std::unexpected(file.error());
  if (Status written = file->write(bytes); !written) return written;
  if (Status kept = file->keep(); !kept) return kept;
  return file->renameOver(path);
}

}  // namespace qm::fs
