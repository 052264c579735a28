#include "publisher/objects.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/chunker.h"
#include "platform/sha256.h"

namespace qm::publish {
namespace {

// One read per MiB: few enough calls that they cost nothing beside the hashing, small enough that
// the memory stays flat whatever the size of the export (one buffer per thread).
constexpr std::size_t kReadSize = std::size_t{1} << 20;

// Threads that read and hash: one file's hashing cannot be split, but an export of many files
// spends as much time opening and reading small files as hashing, and both spread over cores.
// Past four, a single disk is the limit, not the cores.
unsigned threadsFor(std::size_t jobs) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({cores, 4, std::max<std::size_t>(jobs, 1)}));
}

// Whether the object at `file` is there whole, by its size: a right-sized object is never written
// again (a cache or a client may be reading it), one of another size always is.
bool whole(const std::string& file, std::int64_t size) {
  auto info = fs::lstat(file);
  return info && info->kind == fs::Kind::file && info->size == size;
}

}  // namespace

std::string changedMessage(std::string_view name) {
  return std::string(name) + ": changed while it was being published; publish again once the export is complete";
}

ObjectWriter::ObjectWriter(Site& site, std::function<void(std::span<const char>)> progress)
    : site_(site), progress_(std::move(progress)) {}

ObjectWriter::~ObjectWriter() {
  for (const auto& [digest, waiting] : waiting_) (void)fs::removeFile(waiting.first);
}

Result<manifestFile> ObjectWriter::read(const HashJob& job, std::vector<char>& buffer, fs::NewFile* copy) {
  // Opened as the walk saw it, never through a link and never a FIFO or a device: a link or a
  // special file put there since would publish whatever it leads to, or hang the run.
  auto opened = fs::File::openInTree(job.root, job.name, job.identity);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return fail(changedMessage(job.name));
  fs::File* in = &**opened;
  Sha256 digest;
  std::int64_t size = 0;
  // The index is cut from the very bytes hashed and copied: it describes the object exactly. Cutting
  // and hashing the chunks costs as much again as the file's own digest, so it runs on a thread of
  // its own, one read behind: each read goes to the other of two buffers while the last is cut.
  std::vector<chunking::Chunk> chunks;
  std::optional<chunking::Splitter> splitter;
  std::vector<char> spare;
  if (job.index) {
    splitter.emplace([&chunks](std::span<const char> piece) {
      Sha256 pieceDigest;
      pieceDigest.update(piece);
      chunks.push_back({static_cast<std::uint32_t>(piece.size()), chunking::chunkIdFromHex(pieceDigest.hexDigest())});
    });
    spare.resize(buffer.size());
  }
  std::future<void> cutting;  // declared last: on every way out it is waited for before the rest goes
  std::vector<char>* reading = &buffer;
  for (;;) {
    if (Status going = stopIfAsked(); !going) return std::unexpected(going.error());
    auto got = in->read(*reading);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    std::span<const char> chunk(reading->data(), *got);
    if (splitter) {
      if (cutting.valid()) cutting.get();
      cutting = std::async(std::launch::async, [&splitter, chunk] { splitter->feed(chunk); });
      reading = reading == &buffer ? &spare : &buffer;
    }
    digest.update(chunk);
    if (copy != nullptr) {
      if (Status wrote = copy->write(chunk); !wrote) return std::unexpected(wrote.error());
    }
    size += static_cast<std::int64_t>(*got);
    if (progress_) {
      std::lock_guard<std::mutex> hold(progressMutex_);
      progress_(chunk);
    }
  }
  if (cutting.valid()) cutting.get();
  if (progress_) {
    std::lock_guard<std::mutex> hold(progressMutex_);
    progress_({});
  }
  std::string hex = digest.hexDigest();
  if (hex.size() != 64) return fail("hash " + job.name + ": the SHA-256 failed");
  // The manifest gives the size of the bytes hashed, which are the bytes copied: if the file grew
  // or shrank since the export was listed, the release still describes its object exactly.
  std::string url = objectUrl(hex);
  manifestFile file{.Name = job.name, .Size = size, .SHA256 = std::move(hex), .URL = std::move(url)};
  if (splitter) {
    splitter->finish();
    addIndex(file, std::move(chunks));
  }
  return file;
}

void ObjectWriter::addIndex(manifestFile& file, std::vector<chunking::Chunk> chunks) {
  chunking::ChunkIndex index;
  index.fileSize = static_cast<std::uint64_t>(file.Size);
  chunking::digestFromHex(file.SHA256, index.fileSha256);
  index.chunks = std::move(chunks);
  std::string bytes = chunking::encodeIndex(index);
  Sha256 digest;
  digest.update(bytes);
  std::string sha256 = digest.hexDigest();
  chunksRef ref{.URL = objectUrl(sha256), .SHA256 = sha256, .Size = static_cast<std::int64_t>(bytes.size())};
  {
    std::lock_guard<std::mutex> hold(waitingMutex_);
    built_.try_emplace(ref.SHA256, std::move(bytes));
  }
  file.Chunks = std::move(ref);
}

const std::string* ObjectWriter::builtIndex(std::string_view sha256) const {
  std::lock_guard<std::mutex> hold(waitingMutex_);
  auto at = built_.find(sha256);
  return at == built_.end() ? nullptr : &at->second;
}

Status ObjectWriter::keepIndexes() {
  if (built_.empty()) return {};
  if (Status made = makeFolders(site_.path(kObjectsFolder)); !made) return made;
  for (const auto& [digest, bytes] : built_) {
    if (has(digest, static_cast<std::int64_t>(bytes.size()))) continue;
    if (Status going = stopIfAsked(); !going) return going;
    // Not flushed here: commit() flushes every waiting object in one go.
    auto temp = fs::NewFile::create(site_.path(kObjectsFolder), newFileOptions(fs::Flush::none));
    if (!temp) return std::unexpected(temp.error());
    if (Status wrote = temp->write(bytes); !wrote) return wrote;
    if (Status kept = temp->keep(); !kept) return kept;
    std::lock_guard<std::mutex> hold(waitingMutex_);
    waiting_.try_emplace(digest, temp->release(), static_cast<std::int64_t>(bytes.size()));
  }
  return {};
}

bool ObjectWriter::has(std::string_view sha256, std::int64_t size) const {
  {
    std::lock_guard<std::mutex> hold(waitingMutex_);
    if (waiting_.contains(sha256)) return true;
  }
  return whole(site_.path(objectPath(sha256)), size);
}

Result<manifestFile> ObjectWriter::hashAndCopy(const HashJob& job, std::vector<char>& buffer) {
  // The digest, and so the object's folder, is known only once the bytes are read: the copy is made
  // in the objects folder itself, on the same file system, and renamed into its folder by commit.
  // Not flushed here: commit() flushes every waiting object in one go.
  auto temp = fs::NewFile::create(site_.path(kObjectsFolder), newFileOptions(fs::Flush::none));
  if (!temp) return std::unexpected(temp.error());
  auto file = read(job, buffer, &*temp);
  Status kept = temp->keep();
  if (file && !kept) file = std::unexpected(kept.error());
  if (file && !whole(site_.path(objectPath(file->SHA256)), file->Size)) {
    // Two files of the same content may finish at once: the first one in keeps its copy; the
    // other's temporary name goes with `temp`. A waiting one is renamed by commit(), or removed
    // when this writer goes.
    std::lock_guard<std::mutex> hold(waitingMutex_);
    if (!waiting_.contains(file->SHA256)) waiting_.try_emplace(file->SHA256, temp->release(), file->Size);
  }
  return file;
}

Result<std::vector<manifestFile>> ObjectWriter::process(const std::vector<HashJob>& jobs) {
  if (std::any_of(jobs.begin(), jobs.end(), [](const HashJob& j) { return j.copy; })) {
    if (Status made = makeFolders(site_.path(kObjectsFolder)); !made) return std::unexpected(made.error());
  }
  std::vector<std::optional<Result<manifestFile>>> results(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::vector<char> buffer(kReadSize);
    for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < jobs.size();) {
      auto result = jobs[i].copy ? hashAndCopy(jobs[i], buffer) : read(jobs[i], buffer, nullptr);
      if (!result) failed = true;
      results[i] = std::move(result);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threadsFor(jobs.size()); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();

  std::vector<manifestFile> out;
  out.reserve(jobs.size());
  for (std::optional<Result<manifestFile>>& result : results) {
    if (!result) continue;  // not started once a failure was seen: a failure comes later in the list
    if (!*result) return std::unexpected(result->error());
    out.push_back(std::move(**result));
  }
  if (failed) return fail("hashing stopped without a reason");  // unreachable: a failure is in `results`
  return out;
}

Status ObjectWriter::commit() {
  if (waiting_.empty()) return {};
  // Flushed before they are renamed: an object that has its name must hold its bytes, even after
  // the machine loses power, since the next run takes an existing object as it is. One flush for
  // them all (see fs::flushAll) instead of one per file.
  std::vector<std::string> temps;
  temps.reserve(waiting_.size());
  for (const auto& [digest, waiting] : waiting_) temps.push_back(waiting.first);
  if (Status flushed = fs::flushAll(temps); !flushed) return flushed;
  if (Status going = stopIfAsked(); !going) return going;

  std::set<std::string> folders = {site_.path(kObjectsFolder)};
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const auto& [digest, waiting] = *it;
    std::string target = site_.path(objectPath(digest));
    std::string folder = target.substr(0, target.rfind('/'));
    if (folders.insert(folder).second) {  // each of the 256 folders made once, not once per object
      if (Status made = makeFolders(folder); !made) return made;
    }
    if (Status going = stopIfAsked(); !going) return going;
    bool existed = fs::lstat(target).has_value();
    if (Status moved = fs::renameReplace(waiting.first, target); !moved) return moved;
    if (!existed) createdObjects_.push_back(target);
    ++written_;
    writtenBytes_ += waiting.second;
    it = waiting_.erase(it);
  }
  return fs::flushAll(std::vector<std::string>(folders.begin(), folders.end()));
}

}  // namespace qm::publish

namespace qm::publish {

Status ObjectWriter::makeFolders(const std::string& folder) {
  // The folders missing on the way down from the site, outermost first.
  std::vector<std::string> missing;
  for (std::string at = folder; at.size() > site_.root().size() && !fs::lstat(at);) {
    missing.insert(missing.begin(), at);
    std::size_t slash = at.rfind('/');
    if (slash == std::string::npos) break;
    at.resize(slash);
  }
  if (Status made = fs::makeDirectories(folder); !made) return made;
  createdFolders_.insert(createdFolders_.end(), missing.begin(), missing.end());
  return {};
}

void ObjectWriter::withdraw() {
  // The temporary ones first: the folders they lie in go too when this run made them.
  for (const auto& [digest, waiting] : waiting_) (void)fs::removeFile(waiting.first);
  waiting_.clear();
  for (const std::string& object : createdObjects_) (void)fs::removeFile(object);
  createdObjects_.clear();
  for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) (void)fs::removeEmptyDirectory(*it);
  createdFolders_.clear();
  written_ = 0;
  writtenBytes_ = 0;
}

}  // namespace qm::publish
