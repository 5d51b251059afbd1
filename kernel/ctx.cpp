// Machine-context switching for the process kernel.
//
// ctx_switch(from, to) saves the running context in `from` and resumes `to`;
// a context made by ctx_make starts in its entry function. The normal build
// uses Boost.Context's fcontext primitives, which save only the callee-saved
// registers; with KROV_UCONTEXT (sanitizer builds) glibc's swapcontext is used
// and every switch is announced to AddressSanitizer, which otherwise takes the
// new stack for a stack overflow of the old one.
#include "kernel/ctx.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KROV_ASAN_FIBERS 1
#endif

#ifndef KROV_UCONTEXT
#include <boost/context/detail/fcontext.hpp>
namespace bcd = boost::context::detail;
#endif

namespace {

// The context being started by the current switch. One host thread only.
#ifdef KROV_UCONTEXT
struct kctx *Starting;
#endif

} // namespace

void ctx_main(struct kctx *ctx) {
    pthread_attr_t attr;
    void *lo = nullptr;
    size_t len = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &lo, &len);
        pthread_attr_destroy(&attr);
    }
    ctx->stack_lo = lo;
    ctx->stack_len = len;
    ctx->sp = nullptr;
    ctx->fake_stack = nullptr;
}

#ifdef KROV_UCONTEXT

static void uc_trampoline() {
    struct kctx *self = Starting;
#ifdef KROV_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    self->entry(self->arg);
    abort(); // the entry never returns: processes end through killself()
}

void ctx_make(struct kctx *ctx, void *lo, size_t len, void (*entry)(void *), void *arg) {
    ctx->stack_lo = lo;
    ctx->stack_len = len;
    ctx->fake_stack = nullptr;
    ctx->entry = entry;
    ctx->arg = arg;
    getcontext(&ctx->uc);
    ctx->uc.uc_stack.ss_sp = lo;
    ctx->uc.uc_stack.ss_size = len;
    ctx->uc.uc_link = nullptr;
    makecontext(&ctx->uc, uc_trampoline, 0);
    ctx->sp = static_cast<char *>(lo) + len;
}

void ctx_switch(struct kctx *from, struct kctx *to) {
    int here;
    from->sp = &here;
    Starting = to;
#ifdef KROV_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_lo, to->stack_len);
#endif
    swapcontext(&from->uc, &to->uc);
#ifdef KROV_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(from->fake_stack, nullptr, nullptr);
#endif
}

#else

struct kctx *Ctx_starting;

static void fc_trampoline(bcd::transfer_t t) {
    static_cast<struct kctx *>(t.data)->fctx = t.fctx;
    struct kctx *self = Ctx_starting;
    self->entry(self->arg);
    abort(); // the entry never returns: processes end through killself()
}

void ctx_make(struct kctx *ctx, void *lo, size_t len, void (*entry)(void *), void *arg) {
    ctx->stack_lo = lo;
    ctx->stack_len = len;
    ctx->fake_stack = nullptr;
    ctx->entry = entry;
    ctx->arg = arg;
    char *top = static_cast<char *>(lo) + len;
    ctx->fctx = bcd::make_fcontext(top, len, fc_trampoline);
    ctx->sp = top;
}

#endif
