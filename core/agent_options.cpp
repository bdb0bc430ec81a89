#include "agent_options.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "jni_guards.h"
#include "profiler.h"

namespace {

constexpr const char* kExpected = "by=total|type|tree|sites,threads=all|main,out=FILE,title=TEXT";
constexpr const char* kEntryClass = "orvelle/quillhaven/AgentMain";

// What a message may quote of a bad options string: short, and printable.
std::string quoted(std::string_view text) {
  constexpr std::size_t kQuoted = 40;
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < kQuoted; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (text.size() > kQuoted) out += "...";
  return out + "'";
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool allDigits(std::string_view value, std::size_t max_digits) {
  if (value.empty() || value.size() > max_digits) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool allHex(std::string_view value, std::size_t max_digits) {
  if (value.empty() || value.size() > max_digits) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks one key=value item; the keys seen so far are in `seen`.
bool checkItem(std::string_view item, bool attached, std::vector<std::string_view>* seen, std::string* why) {
  std::size_t equals = item.find('=');
  if (item.empty()) {
    *why = "an empty item between commas";
    return false;
  }
  if (equals == std::string_view::npos) {
    *why = quoted(item) + " is not key=value";
    return false;
  }
  std::string_view key = item.substr(0, equals);
  std::string_view value = item.substr(equals + 1);
  bool attach_key = oneOf(key, {"duration", "id"});
  if (!oneOf(key, {"by", "threads", "out", "title"}) && !(attached && attach_key)) {
    *why = "unknown option " + quoted(key) + (attach_key ? " (only for an attach)" : "");
    return false;
  }
  for (std::string_view earlier : *seen) {
    if (earlier == key) {
      *why = std::string(key) + " is given twice";
      return false;
    }
  }
  seen->push_back(key);
  if (value.empty() || value.size() > agent_options::kMaxValue) {
    *why = std::string(key) + " needs a value of 1 to " + std::to_string(agent_options::kMaxValue) + " bytes";
    return false;
  }
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      *why = "the value of " + std::string(key) + " contains a control character";
      return false;
    }
  }
  if (key == "by" && !oneOf(value, {"total", "type", "tree", "sites"})) {
    *why = "by takes total, type, tree or sites, not " + quoted(value);
    return false;
  }
  if (key == "threads" && !oneOf(value, {"all", "main"})) {
    *why = "threads takes all or main, not " + quoted(value);
    return false;
  }
  if (key == "duration" && (!allDigits(value, 6) || std::atol(std::string(value).c_str()) < 1 ||
                            std::atol(std::string(value).c_str()) > 86400)) {
    *why = "duration takes whole seconds from 1 to 86400, not " + quoted(value);
    return false;
  }
  if (key == "id" && !allHex(value, 32)) {
    *why = "id takes up to 32 lowercase hex digits, not " + quoted(value);
    return false;
  }
  return true;
}

// Calls the static int method `name`(byte[]) of the Java entry class with the options text.
// Returns its result, or -1 after one line on standard error when the call cannot be made or
// throws. Runs on a Java thread (VMInit's, or the attaching one) with no exception pending.
jint callEntry(JNIEnv* jni, const char* name, const std::string& options) {
  local_ref<jclass> entry(jni, jni->FindClass(kEntryClass));
  jmethodID method = entry ? jni->GetStaticMethodID(entry.get(), name, "([B)I") : nullptr;
  local_ref<jbyteArray> bytes(jni, method != nullptr ? jni->NewByteArray(static_cast<jsize>(options.size())) : nullptr);
  jint result = -1;
  if (bytes) {
    jni->SetByteArrayRegion(bytes.get(), 0, static_cast<jsize>(options.size()),
                            reinterpret_cast<const jbyte*>(options.data()));
    result = jni->CallStaticIntMethod(entry.get(), method, bytes.get());
  }
  if (jni->ExceptionCheck()) {
    // Say what went wrong in one line: the exception's toString(), without its stack.
    local_ref<jthrowable> thrown(jni, jni->ExceptionOccurred());
    jni->ExceptionClear();
    std::string text = "an exception";
    local_ref<jclass> object(jni, jni->FindClass("java/lang/Object"));
    jmethodID to_string = object ? jni->GetMethodID(object.get(), "toString", "()Ljava/lang/String;") : nullptr;
    local_ref<jstring> described(
        jni, to_string != nullptr ? static_cast<jstring>(jni->CallObjectMethod(thrown.get(), to_string)) : nullptr);
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (described) {
      const char* chars = jni->GetStringUTFChars(described.get(), nullptr);
      if (chars != nullptr) {
        text = chars;
        jni->ReleaseStringUTFChars(described.get(), chars);
      } else {
        jni->ExceptionClear();
      }
    }
    std::fprintf(stderr, "Quillhaven: the profile did not start: %s\n", text.c_str());
    return -1;
  }
  if (!bytes) {
    std::fprintf(stderr, "Quillhaven: the profile did not start: no %s.%s\n", kEntryClass, name);
    return -1;
  }
  return result;
}

// Accepted at VM start, read by VMInit on the same JVM's main thread afterwards.
agent_options startup_options;
std::string startup_jar;

// Once it has registered callbacks, this library must stay mapped: the JVM unloads an attached
// agent whose Agent_OnAttach returns an error, and callbacks into unmapped code would crash it.
void pinLibrary(const std::string& library) {
  if (!library.empty()) {
    dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// A jar that the agent puts on the program's class path: a regular file that nobody but its owner
// (this process's user, or root) can change, so that a jar planted in a shared folder such as
// /tmp, where an extracted library may live, is never run.
bool trustedFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (info.st_uid == geteuid() || info.st_uid == 0);
}

}  // namespace

bool agent_options::parse(const char* text, bool attached, std::string* why) {
  text_.clear();
  if (text == nullptr || text[0] == '\0') return true;
  std::size_t length = strnlen(text, kMaxLength + 1);
  if (length > kMaxLength) {
    *why = "longer than " + std::to_string(kMaxLength) + " bytes";
    return false;
  }
  std::string_view all(text, length);
  std::vector<std::string_view> seen;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = all.find(',', start);
    std::string_view item = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!checkItem(item, attached, &seen, why)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  text_.assign(all);
  return true;
}

std::string agentLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&agentLibraryPath), &info) == 0 || info.dli_fname == nullptr) return "";
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string(info.dli_fname);
}

std::string agentJarBeside(const std::string& library) {
  std::size_t slash = library.rfind('/');
  if (slash == std::string::npos) return "";
  std::string folder = library.substr(0, slash + 1);
  if (trustedFile(folder + "quillhaven.jar")) return folder + "quillhaven.jar";
  // A jar that carries its version in its name; with several, the last by name.
  struct close_dir {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, close_dir> dir(opendir(folder.c_str()));
  std::string found;
  while (dir) {
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name.size() > 15 && name.substr(0, 11) == "quillhaven-" && name.substr(name.size() - 4) == ".jar" &&
        std::string(name) > found && trustedFile(folder + std::string(name))) {
      found = std::string(name);
    }
  }
  return found.empty() ? "" : folder + found;
}

bool acceptStartupOptions(const char* options) {
  std::string why;
  if (!startup_options.parse(options, false, &why)) {
    std::fprintf(stderr, "Quillhaven: bad agent options (%s); expected %s\n", why.c_str(), kExpected);
    return false;
  }
  if (!startup_options.given()) return true;
  std::string library = agentLibraryPath();
  startup_jar = agentJarBeside(library);
  if (startup_jar.empty()) {
    std::fprintf(stderr, "Quillhaven: the agent's options need its Java classes: no quillhaven.jar beside %s\n",
                 library.c_str());
    return false;
  }
  return true;
}

bool wholeRunRequested() { return startup_options.given(); }

jint prepareWholeRun(jvmtiEnv* jvmti) {
  jvmtiError err = jvmti->AddToSystemClassLoaderSearch(startup_jar.c_str());
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Quillhaven: could not add %s to the class path: %d\n", startup_jar.c_str(), err);
    return -1;
  }
  err = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Quillhaven: could not ask for VM start-up: %d\n", err);
    return -1;
  }
  return 0;
}

void JNICALL wholeRunVmInit(jvmtiEnv*, JNIEnv* jni, jthread) {
  // Failures print their line; the program runs on without the profile.
  callEntry(jni, "start", startup_options.text());
}

jint attachWithOptions(JavaVM* vm, const char* options, jint (*startup)(JavaVM* vm)) {
  agent_options parsed;
  std::string why;
  if (!parsed.parse(options, true, &why)) {
    std::fprintf(stderr, "Quillhaven: bad attach options (%s)\n", why.c_str());
    return -1;
  }
  // A second attach with this library finds its agent running: the JVM grants the sampling
  // capability to one environment only, so the running agent takes the new profile.
  if (getGlobalProfiler() == nullptr) {
    jint started = startup(vm);
    if (started != 0) return started;
  }
  std::string library = agentLibraryPath();
  pinLibrary(library);

  // The attach listener runs one attach at a time; the jar goes on the class path once.
  static bool jar_added = false;
  if (!jar_added) {
    std::string jar = agentJarBeside(library);
    jvmtiEnv* jvmti = nullptr;
    if (!jar.empty() && vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION) == JNI_OK && jvmti != nullptr) {
      jar_added = jvmti->AddToSystemClassLoaderSearch(jar.c_str()) == JVMTI_ERROR_NONE;
      jvmti->DisposeEnvironment();
    }
    // Without it the classes may still be on the program's own class path.
  }
  JNIEnv* jni = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_8) != JNI_OK || jni == nullptr) {
    std::fprintf(stderr, "Quillhaven: the profile did not start: no JNI environment on the attaching thread\n");
    return -1;
  }
  return callEntry(jni, "attach", parsed.text());
}
