#pragma once

#include <functional>
#include <set>
#include <string>

#include "../core/filter.h"

// Accepts a sample exactly when the name of the new object's class, as Class.getName() gives it
// ("java.lang.String", "[I", "[Ljava.lang.String;"), is in its set. Names are compared byte for
// byte: a subclass or an array of a listed class is a class of its own.
class allocation_type_filter final : filter {
 public:
  // Ordered byte-wise. std::less<> lets a sample's name be looked up in place, without building a
  // std::string for it on the allocation path.
  using name_set = std::set<std::string, std::less<>>;

  // `get_name` is Class.getName(), looked up once at construction: a lookup inside the event could
  // run a class loader (FindClass resolves through the allocating method's loader), and a user
  // loader's loadClass can block on a lock that a thread waiting for this sample holds.
  allocation_type_filter(name_set type_names, jmethodID get_name);

  // Rejects a sample whose class name cannot be read (see the definition).
  bool sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

 private:
  // Fixed at construction, so any number of threads read it without a lock.
  const name_set type_names;
  // java.lang.Class is never unloaded, so its method id stays valid for the JVM's lifetime.
  const jmethodID get_name;
};
