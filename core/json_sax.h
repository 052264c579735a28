#pragma once
// The JSON toolbox's SAX base (core/json.h holds the rest), apart so that only the files that run
// the JSON reader include it.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace qm {

// A SAX handler that accepts every value and keeps the reader's message when it refuses the text:
// the base of a handler that looks at a few events only.
struct AcceptingSax : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = parserMessage(e.what());
    return false;
  }
  std::string error;  // the reader's message, once it has refused the text
};

}  // namespace qm
