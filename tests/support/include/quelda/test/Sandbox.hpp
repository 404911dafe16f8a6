// Private mount and network namespaces for test programs, so that tests can bind files over
// /dev, /sys, /etc or /media paths and serve fixed ports without touching the host.
#pragma once

#include <string>
#include <vector>

namespace Quelda::test {

// Moves the calling process into a private mount namespace (all mounts private) and, with
// `network`, a private network namespace whose loopback is up. Call before any thread
// starts (a global test environment's SetUp, or a forked child): the kernel refuses a new
// mount namespace to a process that shares its file-system context. Returns false, with
// the reason in `why`, where that is not allowed (not root); callers skip then.
bool enterPrivateNamespaces(bool network, std::string* why = nullptr);

// Mounts an empty tmpfs on `dir` (created first if missing). Inside a private namespace only.
bool mountTmpfs(std::string const& dir);

// Binds `source` over `target`; a missing target file or folder is created first (its
// parent must exist and be writable, e.g. a tmpfs from mountTmpfs).
bool bindOver(std::string const& source, std::string const& target);

// Makes `dir` a tmpfs that holds bind mounts of its former entries (all but `skip`), so that
// new entries can be made there in the namespace alone. `hold` is a folder the originals
// are bound to (it must stay mounted, e.g. on a tmpfs from mountTmpfs, and lie outside `dir`).
bool shadowDir(std::string const& dir, std::string const& hold, std::vector<std::string> const& skip = {});

}  // namespace Quelda::test
