/*
 * Finds the parsed chunk index of a file and keeps each outcome, a failure included, as long as
 * the object lives. get() answers from the cache and calls load() on a miss; the function lookup()
 * returns goes through get() as well.
 */
#include "publisher/chunk_indexes.h"

#include <array>
#include <memory>

#include "platform/sha256.h"

namespace qm::publish {

const chunking::ChunkIndex* ChunkIndexes::get(const chunksRef& ref, std::int64_t fileSize,
                                              std::string_view fileSha256) {
  // Both digests form the key, so one index named for two different files is checked against each
  // of them.
  auto [at, added] = cache_.try_emplace(ref.SHA256 + "/" + std::string(fileSha256));
  if (added) at->second = load(ref, fileSize, fileSha256);
  // Stays valid as later calls add entries: a std::map never moves its elements.
  return at->second ? &*at->second : nullptr;
}

IndexLookup ChunkIndexes::lookup(const std::vector<manifestFile>& files) {
  // Shared by the returned function and its copies, so `files` need not outlive this call. Of
  // entries with the same digest, the first that has chunks counts.
  auto refs = std::make_shared<std::map<std::string, chunksRef, std::less<>>>();
  for (const manifestFile& f : files)
    if (f.Chunks) refs->try_emplace(f.SHA256, *f.Chunks);
  return [this, refs](const manifestFile& f) -> std::optional<KnownIndex> {
    auto at = refs->find(f.SHA256);
    if (at == refs->end()) return std::nullopt;
    const chunking::ChunkIndex* index = get(at->second, f.Size, f.SHA256);
    if (index == nullptr) return std::nullopt;
    return KnownIndex{index, at->second.Size};
  };
}

std::optional<chunking::ChunkIndex> ChunkIndexes::load(const chunksRef& ref, std::int64_t fileSize,
                                                       std::string_view fileSha256) {
  std::string read;
  const std::string* bytes = writer_ != nullptr ? writer_->builtIndex(ref.SHA256) : nullptr;
  if (bytes == nullptr) {
    // Its size first: a damaged object may be anything, of any size.
    std::string path = site_.path(objectPath(ref.SHA256));
    auto info = fs::lstat(path);
    if (!info || info->kind != fs::Kind::file || info->size != ref.Size) return std::nullopt;
    auto text = readWholeFile(path);
    if (!text || !*text) return std::nullopt;
    read = std::move(**text);
    bytes = &read;
  }
  // Also covers bytes from the writer, and a file that changed after lstat.
  if (static_cast<std::int64_t>(bytes->size()) != ref.Size) return std::nullopt;
  Sha256 digest;
  digest.update(*bytes);
  if (digest.hexDigest() != ref.SHA256) return std::nullopt;
  auto index = chunking::parseIndex(*bytes);
  std::array<std::uint8_t, 32> sha{};
  if (!index || !chunking::digestFromHex(fileSha256, sha)) return std::nullopt;
  // An intact index may still describe another file.
  if (index->fileSize != static_cast<std::uint64_t>(fileSize) || index->fileSha256 != sha) return std::nullopt;
  return std::move(*index);
}

}  // namespace qm::publish
