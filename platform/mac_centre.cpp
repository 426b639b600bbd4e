// The macOS user-notification centre, reached through the Objective-C runtime loaded at run
// time, so the program needs no Objective-C compiler and no framework at link time.
#include "platform/os_notify.h"

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace tess::platform {

#if defined(__APPLE__)
namespace {

using Id = void*;
using Sel = void*;

struct Objc {
  Id (*get_class)(const char*) = nullptr;
  Sel (*sel)(const char*) = nullptr;
  void* msg_send = nullptr;
  void* (*pool_push)() = nullptr;
  void (*pool_pop)(void*) = nullptr;
};

const Objc* objc() {
  static const Objc loaded = [] {
    Objc o;
    void* rt = dlopen("/usr/lib/libobjc.A.dylib", RTLD_LAZY);
    // Loading Foundation registers the notification classes with the runtime.
    void* foundation = dlopen("/System/Library/Frameworks/Foundation.framework/Foundation", RTLD_LAZY);
    if (!rt || !foundation) return o;
    o.get_class = reinterpret_cast<Id (*)(const char*)>(dlsym(rt, "objc_getClass"));
    o.sel = reinterpret_cast<Sel (*)(const char*)>(dlsym(rt, "sel_registerName"));
    o.msg_send = dlsym(rt, "objc_msgSend");
    o.pool_push = reinterpret_cast<void* (*)()>(dlsym(rt, "objc_autoreleasePoolPush"));
    o.pool_pop = reinterpret_cast<void (*)(void*)>(dlsym(rt, "objc_autoreleasePoolPop"));
    return o;
  }();
  return loaded.get_class && loaded.sel && loaded.msg_send ? &loaded : nullptr;
}

// objc_msgSend must be called through the exact function type of each message (it is not
// variadic on arm64). Only pointer and integer results are used, so the plain entry serves.
template <class R, class... A>
R send(const Objc& o, Id target, const char* selector, A... args) {
  return reinterpret_cast<R (*)(Id, Sel, A...)>(o.msg_send)(target, o.sel(selector), args...);
}

class MacCentre final : public NotificationCentre {
 public:
  MacCentre(const Objc& o, Id centre, void* pool) : o_(o), centre_(centre), pool_(pool) {}
  ~MacCentre() override {
    if (note_) send<void>(o_, note_, "release");
    if (pool_) o_.pool_pop(pool_);
  }

  bool deliver(const std::string& title, const std::string& text, const std::string& id) override {
    Id cls = o_.get_class("NSUserNotification");
    if (!cls || note_) return false;
    Id note = send<Id>(o_, send<Id>(o_, cls, "alloc"), "init");
    if (!note) return false;
    note_ = note;
    id_ = id;
    send<void>(o_, note, "setTitle:", text_of(title));
    send<void>(o_, note, "setInformativeText:", text_of(text));
    send<void>(o_, note, "setIdentifier:", text_of(id));
    send<void>(o_, centre_, "deliverNotification:", note);
    return true;
  }

  bool listed(const std::string& title, const std::string& text) override {
    Id list = send<Id>(o_, centre_, "deliveredNotifications");
    if (!list) return false;
    const unsigned long n = send<unsigned long>(o_, list, "count");  // NSUInteger
    for (unsigned long i = 0; i < n; ++i) {
      Id note = send<Id>(o_, list, "objectAtIndex:", i);
      if (same(send<Id>(o_, note, "title"), title) && same(send<Id>(o_, note, "informativeText"), text)) return true;
    }
    return false;
  }

  void remove(const std::string& id) override {
    if (note_ && id == id_) send<void>(o_, centre_, "removeDeliveredNotification:", note_);
  }

 private:
  // An autoreleased NSString, drained with this object's pool.
  Id text_of(const std::string& s) {
    return send<Id>(o_, o_.get_class("NSString"), "stringWithUTF8String:", s.c_str());
  }

  bool same(Id nsstring, const std::string& s) {
    if (!nsstring) return false;
    const char* c = send<const char*>(o_, nsstring, "UTF8String");
    return c && s == c;
  }

  const Objc& o_;
  Id centre_;
  void* pool_;
  Id note_ = nullptr;  // owned (alloc/init)
  std::string id_;
};

}  // namespace

std::unique_ptr<NotificationCentre> open_mac_centre() {
  const Objc* o = objc();
  if (!o) return nullptr;
  // The notify thread has no autorelease pool of its own.
  void* pool = o->pool_push && o->pool_pop ? o->pool_push() : nullptr;
  Id cls = o->get_class("NSUserNotificationCenter");
  // nil for a program that is not an application bundle.
  Id centre = cls ? send<Id>(*o, cls, "defaultUserNotificationCenter") : nullptr;
  if (!centre) {
    if (pool) o->pool_pop(pool);
    return nullptr;
  }
  return std::make_unique<MacCentre>(*o, centre, pool);
}

#else

std::unique_ptr<NotificationCentre> open_mac_centre() {
  return nullptr;
}

#endif

}  // namespace tess::platform
