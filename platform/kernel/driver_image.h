// A loaded copy of a driver image.
//
// Each DriverImage is a fresh load: the image file is copied into an anonymous memory file
// and loaded from there, so its driver-wide state starts zeroed, as at a real load, and two
// machines never share one copy. The loader fills the image's import table before anything
// in the image runs.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "vr_imports.h"

namespace vr::kernel {

class DriverImage {
 public:
  // Loads `path` and binds its imports to `imports`. Throws std::runtime_error naming the
  // image and the reason when the image cannot be loaded or has no import table.
  DriverImage(const std::filesystem::path& path, const VR_IMPORT_TABLE& imports);
  ~DriverImage();
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The address of an exported symbol, or nullptr.
  void* FindSymbol(const char* name) const;

  // A routine of the image, by name and type, as a debugger with the image's symbols would
  // reach it. Throws std::runtime_error when the image has no such symbol.
  template <typename Function>
  Function* Routine(const char* name) const {
    void* address = FindSymbol(name);
    if (address == nullptr) {
      throw std::runtime_error(path_.string() + ": no symbol " + name);
    }
    return reinterpret_cast<Function*>(address);
  }

  // A data object of the image (driver-wide state), by name.
  template <typename Object>
  Object& Data(const char* name) const {
    return *Routine<Object>(name);
  }

 private:
  std::filesystem::path path_;
  int memory_file_ = -1;
  void* handle_ = nullptr;
};

}  // namespace vr::kernel
