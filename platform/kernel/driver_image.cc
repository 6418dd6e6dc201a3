/*
 * Loads a shared library from a private in-memory copy, connects it to its host and looks up its
 * symbols. The bytes go from the file into a vector, from there into a memory file, and dlopen
 * maps that file through its /proc/self/fd name. The constructor then finds the import table by
 * name and overwrites it with the caller's. An object owns both the descriptor and the library
 * handle, and each failing step of the constructor releases what was acquired before it throws.
 */
#include "kernel/driver_image.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace vr::kernel {

namespace {

// Stream buffer iterators deliver the bytes unformatted, so whitespace bytes are kept. An empty
// file gives an empty vector, and the failure then shows up in dlopen.
std::vector<char> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot open driver image");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns a descriptor that the caller must close. The file name serves only as a label for the
// memory file and need not be unique, so the same image can be copied many times.
int CopyIntoMemoryFile(const std::filesystem::path& path, const std::vector<char>& bytes) {
  int fd = memfd_create(path.filename().c_str(), MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path.string() + ": memfd_create: " + std::strerror(errno));
  std::size_t written = 0;
  // A write may take fewer bytes than asked for, so the loop goes on from where the last one
  // stopped: if the first of 10000 bytes' writes takes 4096, the next one offers the remaining
  // 5904.
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error(path.string() + ": copying the image: " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

// A constructor that throws does not get its destructor run, so each failure path below closes the
// descriptor, and where needed the library, by itself.
DriverImage::DriverImage(const std::filesystem::path& path, const VR_IMPORT_TABLE& imports)
    : path_(path) {
  memory_file_ = CopyIntoMemoryFile(path, ReadWholeFile(path));
  // The descriptor stays open as long as the library is loaded. Its number is part of the name
  // dlopen sees, and dlopen hands back an already loaded library when the name or the underlying
  // file matches; an open descriptor keeps that name from being reused for another image.
  std::string loadable = "/proc/self/fd/" + std::to_string(memory_file_);
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps
  // the image's symbols out of the global scope, so another image's VrImportTable is not bound to
  // this one.
  handle_ = dlopen(loadable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    std::string reason = dlerror();
    close(memory_file_);
    throw std::runtime_error(path.string() + ": cannot load: " + reason);
  }
  // By now dlopen has run the image's static initialisers while the table was still zero, so an
  // initialiser must not call an import. The table is copied by value: the caller's structure may
  // go away afterwards, but its context and functions may not.
  auto* table = static_cast<VR_IMPORT_TABLE*>(dlsym(handle_, VR_IMPORT_TABLE_SYMBOL));
  if (table == nullptr) {
    dlclose(handle_);
    close(memory_file_);
    throw std::runtime_error(path.string() + ": no import table " VR_IMPORT_TABLE_SYMBOL);
  }
  *table = imports;
}

// Unloads the library before the descriptor number becomes free for reuse. Pointers obtained from
// FindSymbol, Routine or Data are invalid afterwards.
DriverImage::~DriverImage() {
  if (handle_ != nullptr) dlclose(handle_);
  if (memory_file_ >= 0) close(memory_file_);
}

// dlsym searches the image and then the libraries it depends on, so a name the image lacks can
// still resolve in one of those.
void* DriverImage::FindSymbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace vr::kernel
