// Reference holders for runtime objects.
#pragma once

#include "launcher/runtime_abi.h"

inline void AddRefObject(RuntimeObject* object) {
  reinterpret_cast<ObjectRefFn>(object->ops[OP_ADD_REF])(object);
}

inline void ReleaseObject(RuntimeObject* object) {
  reinterpret_cast<ObjectRefFn>(object->ops[OP_RELEASE])(object);
}

// Assignment with a new owner: release the old object, keep a reference to
// the new one.
inline void AssignObject(RuntimeObject** field, RuntimeObject* value) {
  RuntimeObject* old = *field;
  *field = value;
  if (value) AddRefObject(value);
  if (old) ReleaseObject(old);
}

// Holds one reference and releases it at the end of its scope.
class ObjectHolder {
 public:
  ObjectHolder() = default;
  ObjectHolder(const ObjectHolder&) = delete;
  ObjectHolder& operator=(const ObjectHolder&) = delete;
  ~ObjectHolder() { Reset(); }

  RuntimeObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void Reset() {
    if (object_) {
      RuntimeObject* old = object_;
      object_ = nullptr;
      ReleaseObject(old);
    }
  }

  // For an out-parameter: the callee stores an object that already carries
  // the holder's reference.
  RuntimeObject** StartAssignment() {
    Reset();
    return &object_;
  }

  // Gives up the reference without releasing it.
  RuntimeObject* Forget() {
    RuntimeObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  RuntimeObject* object_ = nullptr;
};

// Calls of the file-object operations the launcher uses.
inline ResultCode FileAppend(RuntimeObject* file, const StringContainer* component) {
  return reinterpret_cast<FileAppendFn>(file->ops[OP_FILE_APPEND])(file, component);
}
inline ResultCode FileClone(RuntimeObject* file, RuntimeObject** out) {
  return reinterpret_cast<FileNewObjectFn>(file->ops[OP_FILE_CLONE])(file, out);
}
inline ResultCode FileParent(RuntimeObject* file, RuntimeObject** out) {
  return reinterpret_cast<FileNewObjectFn>(file->ops[OP_FILE_PARENT])(file, out);
}
