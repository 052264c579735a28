// Signed manifests: the extent of the signed value, the signature block, the key texts and the
// expiry. A launcher with release keys runs all of it on a body a hostile server may have shaped, so
// every step is linear in the body, no step recurses with the nesting, and the block that is parsed
// into a tree is small (kSignatureBlockLimit).

#include "core/signed_manifest.h"

#include <algorithm>
#include <spanstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"

namespace qm {
namespace {

constexpr std::string_view kKeyPrefix = "P256:";

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isJsonBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isJsonBlank(text.back())) text.remove_suffix(1);
  return text;
}

Error untrusted(std::string_view why) {
  return Error("manifest signature: not signed by a trusted key (" + std::string(why) + ")");
}

}  // namespace

Result<PublicKey> parsePublicKey(std::string_view text) {
  if (!text.starts_with(kKeyPrefix)) return fail("does not begin with \"P256:\"");
  auto bytes = base64Decode(text.substr(kKeyPrefix.size()));
  if (!bytes) return fail("is not canonical base64 after \"P256:\"");
  if (bytes->size() != PublicKey{}.size())
    return fail(format("holds %zu bytes, not the 65 of an uncompressed P-256 point", bytes->size()));
  if ((*bytes)[0] != 0x04)
    return fail(format("is not an uncompressed point (its first byte is 0x%02x, not 0x04)", (*bytes)[0]));
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string publicKeyText(const PublicKey& key) { return std::string(kKeyPrefix) + base64Encode(key); }

std::string shortKeyText(std::string_view text) {
  // "P256:B" is the same for every key (0x04 begins each point); the next dozen characters are not.
  constexpr std::size_t kShown = 18;
  if (text.size() <= kShown + 3) return std::string(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return std::string(text.substr(0, cut)) + "\u2026";
}

Result<std::vector<PublicKey>> parseKeyList(std::string_view list) {
  std::vector<PublicKey> keys;
  std::size_t number = 0;
  while (!list.empty()) {
    std::size_t semicolon = list.find(';');
    std::string_view item = trimBlanks(list.substr(0, semicolon));
    list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
    if (item.empty()) continue;
    ++number;
    auto key = parsePublicKey(item);
    if (!key) return failWrapped(format("release key %zu (%s) ", number, shortKeyText(item).c_str()), key.error());
    keys.push_back(*key);
  }
  return keys;
}

std::string encodeSignatureBlock(const std::vector<SignatureEntry>& entries) {
  std::string list = "[";
  for (const SignatureEntry& entry : entries) {
    if (list.size() > 1) list += ',';
    list += JsonObject().string("key", entry.key).string("sig", entry.sig).text();
  }
  return JsonObject().raw("signatures", list + "]").text();
}

Result<std::vector<SignatureEntry>> decodeSignatureBlock(std::string_view rest) {
  auto extent = firstValueExtent(rest);
  if (!extent) return fail("the manifest carries no signature");
  if (extent->end - extent->begin > kSignatureBlockLimit)
    return fail(format("what follows the manifest is larger than the %zu KiB of a signature block",
                       kSignatureBlockLimit >> 10));
  // The JSON reader's tree builder and its destruction keep their nesting on the heap, so a block
  // nested thousands deep costs memory within the limit above, not the stack.
  nlohmann::json block = nlohmann::json::parse(rest.substr(extent->begin, extent->end - extent->begin), nullptr,
                                               /*allow_exceptions=*/false);
  if (block.is_discarded() || !block.is_object()) return fail("what follows the manifest is not a signature block");
  auto list = block.find("signatures");
  if (list == block.end() || !list->is_array()) return fail("what follows the manifest has no \"signatures\" list");
  std::vector<SignatureEntry> entries;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) continue;
    auto key = item.find("key");
    auto sig = item.find("sig");
    if (key == item.end() || sig == item.end() || !key->is_string() || !sig->is_string()) continue;
    entries.push_back({key->get<std::string>(), sig->get<std::string>()});
  }
  return entries;
}

Result<std::string_view> trustedManifestValue(std::string_view body, std::span<const PublicKey> trusted,
                                              const SignatureCheck& check) {
  auto extent = firstValueExtent(body);
  if (!extent) return fail(untrusted("the body holds no JSON value"));
  std::string_view value = body.substr(extent->begin, extent->end - extent->begin);
  auto entries = decodeSignatureBlock(body.substr(extent->end));
  if (!entries) return fail(untrusted(entries.error().message()));
  if (entries->empty()) return fail(untrusted("the manifest carries no signature"));

  // One check per trusted key at most: a body of a thousand copies of a bad signature by a trusted
  // key costs no more than one.
  std::vector<bool> tried(trusted.size(), false);
  std::optional<std::string> why;
  std::vector<std::string> strangers;
  for (const SignatureEntry& entry : *entries) {
    auto key = parsePublicKey(entry.key);
    auto at = key ? std::find(trusted.begin(), trusted.end(), *key) : trusted.end();
    if (at == trusted.end()) {
      strangers.push_back(shortKeyText(entry.key));
      continue;
    }
    std::size_t index = static_cast<std::size_t>(at - trusted.begin());
    if (tried[index]) continue;
    tried[index] = true;
    auto bytes = base64Decode(entry.sig);
    RawSignature signature{};
    if (!bytes || bytes->size() != signature.size()) {
      why = "the signature by " + shortKeyText(entry.key) + " is not the base64 of 64 bytes";
      continue;
    }
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    auto valid = check(*key, value, signature);
    if (!valid) {
      why = "the signature by " + shortKeyText(entry.key) + " could not be checked: " + valid.error().message();
    } else if (*valid) {
      return value;
    } else {
      why = "the signature by " + shortKeyText(entry.key) + " does not match the manifest";
    }
  }
  if (!why) {
    std::string names;
    for (std::size_t i = 0; i < strangers.size() && i < 3; ++i) names += (i > 0 ? ", " : "") + strangers[i];
    if (strangers.size() > 3) names += format(" and %zu more", strangers.size() - 3);
    why = "signed only by keys this launcher does not know: " + names;
  }
  return fail(untrusted(*why));
}

Status checkExpiry(const std::optional<ManifestTime>& expires, std::int64_t now) {
  if (!expires) return {};
  if (!expires->Seconds)
    return fail("manifest: \"expires\" is not a UTC time like 2026-12-14T11:00:00Z: " + quote(expires->Text));
  if (now >= *expires->Seconds) return fail("manifest expired on " + expires->Text);
  return {};
}

Status checkSigningTime(const std::optional<ManifestTime>& signedAt) {
  if (signedAt && !signedAt->Seconds)
    return fail("manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: " + quote(signedAt->Text));
  return {};
}

Result<manifest> openSignedManifest(std::string_view body, std::span<const PublicKey> trusted,
                                    const SignatureCheck& check, std::int64_t now) {
  auto value = trustedManifestValue(body, trusted, check);
  if (!value) return std::unexpected(value.error());
  // Only the signed bytes reach the decoder: nothing outside them can change what it reads.
  std::ispanstream stream(std::span<const char>(value->data(), value->size()));
  auto decoded = decodeManifest(stream, ManifestTimes::read);
  if (!decoded) return decoded;
  if (Status fresh = checkExpiry(decoded->Expires, now); !fresh) return std::unexpected(fresh.error());
  if (Status stated = checkSigningTime(decoded->Signed); !stated) return std::unexpected(stated.error());
  return decoded;
}

}  // namespace qm
