// Stubs for the HTTP library's calls (see http_library.hpp): each is a jump
// through its slot; a slot first holds a resolver that loads the library,
// looks the call up by its symbol and puts the library's own code into the
// slot, so every later call goes straight there.
#include "remote/http_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#if defined(ZV_HTTP_LINKED)

// The program links the library: there is nothing to load.
namespace http_library {
void load() {}
}  // namespace http_library

#else

#ifndef ZV_HTTP_LIBRARY
#error "ZV_HTTP_LIBRARY names the HTTP library's file to load"
#endif

// The library's calls that the programs make, by their symbols:
//   httplib::Client::set_keep_alive(bool)
//   httplib::Client::set_tcp_nodelay(bool)
//   httplib::Client::set_read_timeout(long, long)
//   httplib::Client::set_write_timeout(long, long)
//   httplib::Client::set_connection_timeout(long, long)
//   httplib::Client::Get(std::string const&)
//   httplib::Client::Post(std::string const&, MultipartFormDataItems const&)
//   httplib::Client::Post(std::string const&, Params const&)
//   httplib::Client::Post(std::string const&, std::string const&, std::string const&)
//   httplib::Client::Client(std::string const&, int)
//   httplib::Client::~Client()
//   httplib::Server::bind_to_port(std::string const&, int, int)
//   httplib::Server::set_tcp_nodelay(bool)
//   httplib::Server::bind_to_any_port(std::string const&, int)
//   httplib::Server::set_read_timeout(long, long)
//   httplib::Server::listen_after_bind()
//   httplib::Server::set_socket_options(SocketOptions)
//   httplib::Server::set_exception_handler(ExceptionHandler)
//   httplib::Server::set_keep_alive_timeout(long)
//   httplib::Server::set_payload_max_length(unsigned long)
//   httplib::Server::set_keep_alive_max_count(unsigned long)
//   httplib::Server::Get(std::string const&, Handler)
//   httplib::Server::Post(std::string const&, Handler)
//   httplib::Server::stop()
//   httplib::Server::Server()
//   httplib::Server::~Server()
//   httplib::Response::set_content(std::string const&, std::string const&)
//   httplib::Request::get_file_value(std::string const&) const
//   httplib::Request::get_param_value(std::string const&, unsigned long) const
//   httplib::Request::has_file(std::string const&) const
//   httplib::Request::has_param(std::string const&) const
//   httplib::Response::get_header_value(std::string const&, unsigned long) const
// clang-format off
#define ZV_HTTP_CALLS(X) \
  X(0, _ZN7httplib6Client14set_keep_aliveEb) \
  X(1, _ZN7httplib6Client15set_tcp_nodelayEb) \
  X(2, _ZN7httplib6Client16set_read_timeoutEll) \
  X(3, _ZN7httplib6Client17set_write_timeoutEll) \
  X(4, _ZN7httplib6Client22set_connection_timeoutEll) \
  X(5, _ZN7httplib6Client3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
  X(6, _ZN7httplib6Client4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorINS_17MultipartFormDataESaISA_EE) \
  X(7, _ZN7httplib6Client4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt8multimapIS6_S6_St4lessIS6_ESaISt4pairIS7_S6_EEE) \
  X(8, _ZN7httplib6Client4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_S8_) \
  X(9, _ZN7httplib6ClientC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi) \
  X(10, _ZN7httplib6ClientD1Ev) \
  X(11, _ZN7httplib6Server12bind_to_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEii) \
  X(12, _ZN7httplib6Server15set_tcp_nodelayEb) \
  X(13, _ZN7httplib6Server16bind_to_any_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi) \
  X(14, _ZN7httplib6Server16set_read_timeoutEll) \
  X(15, _ZN7httplib6Server17listen_after_bindEv) \
  X(16, _ZN7httplib6Server18set_socket_optionsESt8functionIFviEE) \
  X(17, _ZN7httplib6Server21set_exception_handlerESt8functionIFvRKNS_7RequestERNS_8ResponseENSt15__exception_ptr13exception_ptrEEE) \
  X(18, _ZN7httplib6Server22set_keep_alive_timeoutEl) \
  X(19, _ZN7httplib6Server22set_payload_max_lengthEm) \
  X(20, _ZN7httplib6Server24set_keep_alive_max_countEm) \
  X(21, _ZN7httplib6Server3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
  X(22, _ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
  X(23, _ZN7httplib6Server4stopEv) \
  X(24, _ZN7httplib6ServerC1Ev) \
  X(25, _ZN7httplib6ServerD1Ev) \
  X(26, _ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_) \
  X(27, _ZNK7httplib7Request14get_file_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
  X(28, _ZNK7httplib7Request15get_param_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm) \
  X(29, _ZNK7httplib7Request8has_fileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
  X(30, _ZNK7httplib7Request9has_paramERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
  X(31, _ZNK7httplib8Response16get_header_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm)
// clang-format on

constexpr unsigned zv_http_count = 32;

// The resolver entries, one for each call (defined with the stubs below).
#define ZV_HTTP_DECLARE_ENTRY(i, sym) extern "C" void zv_http_lazy_##i();
ZV_HTTP_CALLS(ZV_HTTP_DECLARE_ENTRY)
#undef ZV_HTTP_DECLARE_ENTRY

// The slots, each first holding its call's resolver entry.
#define ZV_HTTP_SLOT(i, sym) reinterpret_cast<void*>(&zv_http_lazy_##i),
extern "C" {
__attribute__((visibility("hidden"))) void* zv_http_slots[zv_http_count] = {
    ZV_HTTP_CALLS(ZV_HTTP_SLOT)};
}
#undef ZV_HTTP_SLOT

namespace {

#define ZV_HTTP_NAME(i, sym) #sym,
constexpr const char* symbols[zv_http_count] = {ZV_HTTP_CALLS(ZV_HTTP_NAME)};
#undef ZV_HTTP_NAME

std::mutex load_mutex;
void* library = nullptr;
std::atomic<bool> all_loaded{false};

// The library's address of call i, loading the library first; nullptr with
// `why` set when it cannot be had.
void* find(unsigned i, std::string& why) {
  std::lock_guard lock(load_mutex);
  if (!library) {
    library = ::dlopen(ZV_HTTP_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
      const char* e = ::dlerror();
      why = std::string("cannot load the HTTP library: ") + (e ? e : ZV_HTTP_LIBRARY);
      return nullptr;
    }
  }
  void* p = ::dlsym(library, symbols[i]);
  if (!p) why = std::string("the HTTP library ") + ZV_HTTP_LIBRARY + " lacks " + symbols[i];
  return p;
}

}  // namespace

// Called by an entry with the call's index; gives the address to jump to.
extern "C" __attribute__((visibility("hidden"))) void* zv_http_resolve(unsigned i) noexcept {
  std::string why;
  void* p = find(i, why);
  if (!p) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", why.c_str());
    std::abort();
  }
  __atomic_store_n(&zv_http_slots[i], p, __ATOMIC_RELEASE);
  return p;
}

namespace http_library {

void load() {
  if (all_loaded.load(std::memory_order_acquire)) return;
  for (unsigned i = 0; i < zv_http_count; ++i) {
    std::string why;
    void* p = find(i, why);
    if (!p) throw std::runtime_error(why);
    __atomic_store_n(&zv_http_slots[i], p, __ATOMIC_RELEASE);
  }
  all_loaded.store(true, std::memory_order_release);
}

}  // namespace http_library

// The stubs (x86-64, System V): a stub jumps through its slot. An entry
// saves the argument registers, asks zv_http_resolve for the address with
// the call's index, and jumps there with the registers as the caller left
// them.
// clang-format off
#define ZV_HTTP_STUB(i, sym)                       \
  ".globl " #sym "\n"                              \
  ".type " #sym ", @function\n"                    \
  #sym ":\n"                                       \
  "  jmp *zv_http_slots+" #i "*8(%rip)\n"          \
  ".size " #sym ", .-" #sym "\n"                   \
  ".type zv_http_lazy_" #i ", @function\n"         \
  "zv_http_lazy_" #i ":\n"                         \
  "  mov $" #i ", %r11d\n"                         \
  "  jmp zv_http_lazy_common\n"                    \
  ".size zv_http_lazy_" #i ", .-zv_http_lazy_" #i "\n"

asm(".text\n"
    ZV_HTTP_CALLS(ZV_HTTP_STUB)
    ".type zv_http_lazy_common, @function\n"
    "zv_http_lazy_common:\n"
    "  push %rdi\n"
    "  push %rsi\n"
    "  push %rdx\n"
    "  push %rcx\n"
    "  push %r8\n"
    "  push %r9\n"
    "  push %rax\n"
    "  sub $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  mov %r11d, %edi\n"
    "  call zv_http_resolve\n"
    "  mov %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  add $128, %rsp\n"
    "  pop %rax\n"
    "  pop %r9\n"
    "  pop %r8\n"
    "  pop %rcx\n"
    "  pop %rdx\n"
    "  pop %rsi\n"
    "  pop %rdi\n"
    "  jmp *%r11\n"
    ".size zv_http_lazy_common, .-zv_http_lazy_common\n");
// clang-format on

#endif
