#include "publisher/objects.h"

#include <set>

#include "platform/sha256.h"

namespace qm::publish {
namespace {

// One read per MiB: few enough calls that they cost nothing beside the hashing, small enough that
// the memory stays flat whatever the size of the export.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

}  // namespace

ObjectWriter::ObjectWriter(Site& site, std::function<void(std::span<const char>)> progress)
    : site_(site), progress_(std::move(progress)), buffer_(kReadSize) {}

ObjectWriter::~ObjectWriter() {
  for (const auto& [digest, waiting] : waiting_) (void)fs::removeFile(waiting.first);
}

Result<ReleaseFile> ObjectWriter::read(const std::string& path, std::string name, fs::File* copy) {
  auto in = fs::File::openRead(path);
  if (!in) return std::unexpected(in.error());
  Sha256 digest;
  std::int64_t size = 0;
  for (;;) {
    auto got = in->read(buffer_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    std::span<const char> chunk(buffer_.data(), *got);
    digest.update(chunk);
    if (copy != nullptr) {
      if (Status wrote = copy->writeAll(chunk); !wrote) return std::unexpected(wrote.error());
    }
    size += static_cast<std::int64_t>(*got);
    if (progress_) progress_(chunk);
  }
  std::string hex = digest.hexDigest();
  if (hex.size() != 64) return fail("hash " + path + ": the SHA-256 failed");
  // The manifest gives the size of the bytes hashed, which are the bytes copied: if the file grew
  // or shrank since the export was listed, the release still describes its object exactly.
  return ReleaseFile{std::move(name), size, std::move(hex)};
}

Result<ReleaseFile> ObjectWriter::hash(const std::string& path, std::string name) {
  return read(path, std::move(name), nullptr);
}

bool ObjectWriter::has(std::string_view sha256) const {
  return waiting_.contains(sha256) || fs::lstat(site_.path(objectPath(sha256))).has_value();
}

Result<ReleaseFile> ObjectWriter::hashAndCopy(const std::string& path, std::string name) {
  // The digest, and so the object's folder, is known only once the bytes are read: the copy is made
  // in the objects folder itself, on the same file system, and renamed into its folder by commit.
  std::string folder = site_.path(kObjectsFolder);
  if (Status made = fs::makeDirectories(folder); !made) return std::unexpected(made.error());
  auto temp = createTempFile(folder);
  if (!temp) return std::unexpected(temp.error());
  auto file = read(path, std::move(name), &temp->file);
  Status closed = temp->file.close();
  if (file && !closed) file = std::unexpected(closed.error());
  if (!file || has(file->sha256)) {
    (void)fs::removeFile(temp->path);
    return file;
  }
  waiting_.emplace(file->sha256, std::make_pair(std::move(temp->path), file->size));
  return file;
}

Status ObjectWriter::commit() {
  if (waiting_.empty()) return {};
  // Flushed before they are renamed: an object that has its name must hold its bytes, even after
  // the machine loses power, since the next run takes an existing object as it is. One flush for
  // them all (see fs::flushAll) instead of one per file.
  std::vector<std::string> temps;
  for (const auto& [digest, waiting] : waiting_) temps.push_back(waiting.first);
  if (Status flushed = fs::flushAll(temps); !flushed) return flushed;

  std::set<std::string> folders = {site_.path(kObjectsFolder)};
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const auto& [digest, waiting] = *it;
    std::string target = site_.path(objectPath(digest));
    std::string folder = target.substr(0, target.rfind('/'));
    if (Status made = fs::makeDirectories(folder); !made) return made;
    if (Status moved = fs::renameReplace(waiting.first, target); !moved) return moved;
    folders.insert(folder);
    ++written_;
    writtenBytes_ += waiting.second;
    it = waiting_.erase(it);
  }
  return fs::flushAll(std::vector<std::string>(folders.begin(), folders.end()));
}

}  // namespace qm::publish
