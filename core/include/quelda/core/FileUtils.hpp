// File and folder helpers for the SD card: fixed-size blobs, folder paths, bounded numbers
// of files and folders, and the time stamps used in file names.
#pragma once

#include <chrono>
#include <string>

namespace Quelda {

// Reads the first `size` bytes of `path` into `data`. 0 read; -1 `size` is 0; -2 the file
// holds fewer bytes (those read stay in `data`); -3 the file cannot be opened.
int readBlob(std::string const& path, unsigned size, void* data);

// Writes `size` bytes to `path` through a temporary file beside it ("<path>.part"), synced
// and then renamed over `path`, so that a failure leaves the old file as it was. 0 written;
// -1 `size` is 0; -2 the file cannot be opened or replaced; -3 the bytes could not all be
// written and synced (a full card).
int writeBlob(std::string const& path, unsigned size, void const* data);

// Creates every missing folder of `path`. 0 when the whole path exists as folders; -1
// otherwise (a folder could not be made, or a component is a file).
int createPath(std::string path, unsigned mode);

// Creates root/name, first removing the oldest entry of `root` (a folder with its content,
// or a file) when `root` already holds `maxEntries` entries. -1 when `root` cannot be
// created or listed; otherwise the result of creating root/name.
int createFolderWithLimitInRootPath(std::string root, std::string name, unsigned maxEntries, unsigned mode);

// Copies `from` over `to`; `to` is created empty when `from` cannot be read. Reports nothing.
void copyFile(std::string from, std::string to);

// Writes `size` bytes to `path`, replacing it. Reports nothing.
void writeFile(std::string path, char const* data, unsigned size);

// Local time as "%Y-%m-%d_%H-%M-%S", optionally followed by "-" and the milliseconds of
// the second without leading zeros.
std::string getTimeStampedFormattedString(bool withMilliseconds);
std::string getTimeStampedFormattedString(bool withMilliseconds, std::chrono::system_clock::time_point when);

// Removes the oldest file (not folder) of `dir` when it holds `maxFiles` files or more,
// making room for one. Always 0.
int limitFileNumInPath(std::string dir, unsigned maxFiles);

// Creates `dir` (given with its trailing "/") and removes every file in it; folders stay.
// false when the folder cannot be created or listed, and for an empty or root path.
bool ensureEmptyPath(std::string dir, unsigned mode);

// Keeps the `maxFiles` newest files of `dir` whose name ends in "." + `extension` (exact
// case) and removes the others; other files and folders stay.
void limitFileNumWithExtensionInPath(std::string dir, unsigned maxFiles, std::string extension);

}  // namespace Quelda
