// Handle-owned system objects on platforms without kernel handles.
//
// Where the system has no handle table (Linux), a "handle" of the runtime library is a pointer to
// a heap object derived from KernelObject; closing the handle deletes the object. On Windows
// handles are the system's own and this type is not used.
#pragma once

namespace sb::platform {

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;
};

}  // namespace sb::platform
