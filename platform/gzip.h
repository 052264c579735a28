#pragma once
// gzip, both ways: the streaming decoder both HTTP clients read a gzip-coded body with and the
// publisher reads its compressed manifest back with, and the deterministic encoder the publisher
// writes that manifest with. zlib does the work on every system.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Decodes a gzip stream fed in pieces of any size. Several members one after another form one body
// (as gzip itself reads them); nothing at all is an empty body.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `input` into `output` until the one is used up or the other full;
  // `input` is left holding what was not taken yet. Returns the bytes written to `output`, or
  // "gzip: " and zlib's reason when the input is not gzip.
  Result<std::size_t> decode(std::string_view& input, std::span<char> output);
  // The input has ended: an error when it ended inside a member.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes a whole gzip stream codes.
Result<std::string> gunzip(std::string_view data);

// `data` gzip-coded, the same bytes for the same input on every machine and every run: the header
// holds no time (0), no name and "unknown" as the system, and the compression level is fixed.
Result<std::string> gzipDeterministic(std::string_view data);

}  // namespace qm
