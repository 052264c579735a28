#pragma once
// What the file system offers on Windows alone, beside the portable interface (platform/files.h):
// the launcher's removal from handles (Pinned), what a path really names (finalPathOf),
// and the clearing of a killed download's leftovers. No native program needs them.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace qm::fs {

// Called with each entry's path after its folder was listed and before the entry is opened; tests
// use it to change the tree in the middle of a removal.
using EntryHook = std::function<void(const std::string& path)>;

// A file or folder opened by its path without following a final link, and held open: what the
// system says it is, and the handle that a removal works from, so that what was judged is what goes.
class Pinned {
 public:
  // nullopt when nothing exists at `path`; "open <path>: <message>" when something does but cannot
  // be opened and examined.
  static Result<std::optional<Pinned>> open(std::string_view path);

  Pinned(Pinned&&) noexcept;
  Pinned& operator=(Pinned&&) noexcept;
  ~Pinned();

  const std::string& path() const;  // as given to open()
  Kind kind() const;
  std::int64_t size() const;  // of the entry itself, as its folder lists it
  const Identity& identity() const;
  // Where it really is: every link on the way resolved (not a final one), as a drive path (C:\...)
  // or a UNC path (\\server\share\...); in the system's own device form when it has neither.
  const std::string& finalPath() const;

  // Removes it, and everything below it when it is a folder, working from handles opened relative
  // to it, never from full paths resolved again: the semantics of fs::removeTree() (platform/files.h).
  Status removeTree(const EntryHook& beforeEntry = {}) const;
  // Removes it alone: a file, a link as itself, or a folder only when it is empty (the system
  // refuses a folder that holds anything; nothing inside is ever touched).
  Status removeSelf() const;
  // True when anything below it (links are not entered) is a link, or is where a link was found.
  bool holdsLink() const;

 private:
  friend void removeLeftovers(std::string_view dir, const std::function<bool(std::string_view)>& isLeftover);
  struct State;
  explicit Pinned(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The final form of a folder the way the system opens it, following every link (a redirected or
// linked profile folder gives its target), as a drive or UNC path; nullopt when it cannot be opened.
std::optional<std::string> finalPathOf(std::string_view path);

// Deletes, silently, the regular files directly in `dir` whose names `isLeftover` accepts: never a
// folder or link, never one that another program holds open without allowing its deletion.
void removeLeftovers(std::string_view dir, const std::function<bool(std::string_view name)>& isLeftover);

// Installs the console handler that removes the temporary files when the console's events end the
// process (NewFile does on its first file). A handler installed after it is asked first.
void installTemporaryFilesHandler();

}  // namespace qm::fs
