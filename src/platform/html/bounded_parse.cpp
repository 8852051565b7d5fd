#include "platform/html/bounded_parse.hpp"

#include <malloc.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gumbo.h>
#include <sanitizer/asan_interface.h>

namespace platform::html::detail {
namespace {

// The signal of the parse timers: a real-time one that nothing else in the process uses
// (SIGRTMIN is not a constant: glibc keeps the first few for itself).
int timerSignal() { return SIGRTMIN + 4; }

void onCpuTimer(int signal);

// Installs the timer signal's handler once for the process; false when that failed.
bool handlerInstalled() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &onCpuTimer;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(timerSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

// For the length of one parse: the timer signal unblocked on this thread (pools of Asio block
// every signal in their threads) and a one-shot timer on this thread's CPU clock that sends it
// here. The destructor deletes the timer (a signal still queued for it goes with it) before it
// restores the thread's signal mask.
class CpuDeadline {
public:
    explicit CpuDeadline(std::chrono::nanoseconds limit) : limit_(limit) {}
    CpuDeadline(const CpuDeadline&) = delete;
    CpuDeadline& operator=(const CpuDeadline&) = delete;
    ~CpuDeadline() {
        if (made_) timer_delete(timer_);
        if (unblocked_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }

    // Unblocks the signal and makes the timer; false when that failed.
    bool Prepare() {
        if (!handlerInstalled()) return false;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, timerSignal());
        if (pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_) != 0) return false;
        unblocked_ = true;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = timerSignal();
        event._sigev_un._tid = ::gettid();
        if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) return false;
        made_ = true;
        return true;
    }

    // Starts the timer's one run of limit_ of this thread's CPU time; false when it would not.
    bool Start() {
        // A zero it_value would disarm the timer; a bound of nothing still fires.
        const auto ns = std::max<std::chrono::nanoseconds::rep>(limit_.count(), 1);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        return timer_settime(timer_, 0, &when, nullptr) == 0;
    }

private:
    std::chrono::nanoseconds limit_;
    timer_t timer_{};
    sigset_t oldMask_{};
    bool made_ = false;
    bool unblocked_ = false;
};

// How a parse is given up. Gumbo can neither be cancelled nor cope with a failed allocation
// (it writes through the null pointer, or at an offset from it), so a parse past its bounds
// never returns to Gumbo: it jumps back to where it began, and everything Gumbo had is dropped
// with the arena that holds all of its memory. That is sound because Gumbo keeps no state
// outside the memory it gets from the arena (no globals, no locks; besides the arena it calls
// only libc's string and ctype functions, none of which takes a lock), because the frames that
// a jump leaves (Gumbo's, the allocator's, the signal handler's) hold nothing to destroy, and
// because nothing reads Gumbo's half-built state again.
//
// The memory bound is checked in the arena's allocator, which jumps instead of returning null.
// The time bound cannot wait for an allocation: some pages keep Gumbo busy for seconds without
// one (each character of a text under 40,000 open elements costs a scan of that stack, and the
// text's buffer only doubles now and then). A timer on the thread's CPU clock sends a signal to
// the parsing thread, whose handler jumps out of Gumbo, unless the thread is inside the
// allocator (in malloc or free, which hold locks, or relinking the arena's list): then the
// allocator itself jumps as it leaves.
enum Abandoned : int { NOT_ABANDONED = 0, OVER_BUDGET = 1, OUT_OF_TIME = 2, NO_TIMER = 3 };

}  // namespace

// Gumbo's memory for one document. Small blocks are cut from slabs that the arena takes from
// malloc, each after a header that names its size class; a freed one goes on its class's list
// and serves the next request of that class. Larger blocks are malloc's own, on a list. So the
// budget counts the memory really held (slabs and chunks, in any build), a parse costs a few
// instructions per block instead of malloc's and free's, and the document frees everything by
// walking two lists instead of calling gumbo_destroy_output, which recurses once per level of
// the tree (a page of a few hundred thousand nested elements overflows the stack there) and
// which an abandoned parse could not call at all. Blocks are aligned as malloc's are. Under
// AddressSanitizer what no block holds is poisoned, so reads past a block's end still report.
class Arena {
public:
    explicit Arena(std::size_t budget) : budget_(budget) { large_.Prev = large_.Next = &large_; }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (LargeHeader* b = large_.Next; b != &large_;) {
            LargeHeader* next = b->Next;
            std::free(b);
            b = next;
        }
        while (slabs_ != nullptr) {
            Slab* next = slabs_->Next;
            ASAN_UNPOISON_MEMORY_REGION(slabs_, slabs_->Bytes);
            std::free(slabs_);
            slabs_ = next;
        }
    }

    // Gumbo's allocator and deallocator; `self` is the Arena. Called only inside RunGumbo.
    static void* Allocate(void* self, std::size_t size) {
        auto* arena = static_cast<Arena*>(self);
        arena->enter();
        void* block = size <= MAX_SMALL ? arena->takeSmall(size) : arena->takeLarge(size);
        const bool timedOut = arena->leave();
        if (block == nullptr) arena->abandon(OVER_BUDGET);
        if (timedOut) arena->abandon(OUT_OF_TIME);
        return block;
    }

    static void Free(void* self, void* ptr) {
        if (ptr == nullptr) return;
        auto* arena = static_cast<Arena*>(self);
        arena->enter();
        if (classOf(ptr) == LARGE) {
            arena->giveLarge(static_cast<LargeHeader*>(ptr) - 1);
        } else {
            arena->giveSmall(ptr);
        }
        if (arena->leave()) arena->abandon(OUT_OF_TIME);
    }

    // Starts `deadline` and runs gumbo_parse_with_options with this arena as its allocator's
    // userdata: the output, or null with `why` set when the parse was abandoned (or the timer
    // would not start). The parse is on record for the signal handler before the timer runs,
    // so an early expiry is not lost; a signal that comes after the parse, before the caller
    // deletes the timer, finds no parse on record and is ignored.
    [[gnu::noinline]] static GumboOutput* RunGumbo(Arena* arena, CpuDeadline* deadline,
                                                   const GumboOptions* options,
                                                   const std::string* text, Abandoned* why) {
        if (const int jumped = sigsetjmp(arena->exit_, 0); jumped != 0) {
            current.store(nullptr, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            *why = static_cast<Abandoned>(jumped);
            return nullptr;
        }
        current.store(arena, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        GumboOutput* output = nullptr;
        *why = NO_TIMER;
        if (deadline->Start()) {
            output = gumbo_parse_with_options(options, text->data(), text->size());
            *why = NOT_ABANDONED;
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        current.store(nullptr, std::memory_order_relaxed);
        return output;
    }

    // The CPU timer's handler: leaves the parse that runs on this thread, now or (inside the
    // allocator) as soon as the allocator is done.
    static void OnCpuTimer() {
        Arena* arena = current.load(std::memory_order_relaxed);
        if (arena == nullptr) return;
        arena->timedOut_.store(true, std::memory_order_relaxed);
        if (arena->inAllocator_.load(std::memory_order_relaxed)) return;
        siglongjmp(arena->exit_, OUT_OF_TIME);
    }

private:
    // The allocator's critical section, as the signal handler sees it: the handler runs on
    // this same thread, so compiler fences order these flags against the list's updates.
    void enter() {
        inAllocator_.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    bool leave() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        inAllocator_.store(false, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return timedOut_.load(std::memory_order_relaxed);
    }

    [[noreturn]] void abandon(Abandoned why) { siglongjmp(exit_, why); }

    // Small blocks: sizes up to 1 KiB by 16 bytes, then 2 and 4 KiB (Gumbo's buffers and
    // vectors grow by doubling). Larger blocks go to malloc.
    static constexpr std::size_t MAX_SMALL = 4096;
    static constexpr std::size_t CLASSES = 1024 / 16 + 3;  // 0 unused, 1..64, 65, 66
    static constexpr std::size_t LARGE = 0;                // the class word of a large block
    // Slabs double up to MAX_SLAB, which stays below malloc's threshold for mapping a block of
    // its own: mapped slabs came back as fresh pages to fault in on every parse (16 MiB of them
    // for a 1 MB page), while the heap keeps freed slabs for the next parse.
    static constexpr std::size_t FIRST_SLAB = 16 << 10;
    static constexpr std::size_t MAX_SLAB = 64 << 10;

    static std::size_t smallClass(std::size_t size) {
        if (size <= 1024) return size <= 16 ? 1 : (size + 15) / 16;
        return size <= 2048 ? 65 : 66;
    }
    static std::size_t classBytes(std::size_t cls) {
        return cls <= 64 ? cls * 16 : (cls == 65 ? 2048 : 4096);
    }

    // Before every block, small or large: its class in the word just below the block.
    struct alignas(alignof(std::max_align_t)) SmallHeader {
        std::size_t Unused;
        std::size_t Class;
    };
    struct alignas(alignof(std::max_align_t)) LargeHeader {
        LargeHeader* Prev;
        LargeHeader* Next;
        std::size_t Bytes;  // what the budget counts for it
        std::size_t Class;  // LARGE
    };
    struct alignas(alignof(std::max_align_t)) Slab {
        Slab* Next;
        std::size_t Bytes;  // with this header
    };
    static std::size_t classOf(void* block) { return static_cast<std::size_t*>(block)[-1]; }

    // The freed blocks of one class, linked through their first word.
    struct FreeBlock {
        FreeBlock* Next;
    };

    // A block of `size` <= MAX_SMALL bytes; null past the budget or out of memory.
    void* takeSmall(std::size_t size) {
        const std::size_t cls = smallClass(size);
        if (FreeBlock* block = free_[cls]) {
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
            free_[cls] = block->Next;
            ASAN_POISON_MEMORY_REGION(block, classBytes(cls));
            ASAN_UNPOISON_MEMORY_REGION(block, size);
            return block;
        }
        const std::size_t need = sizeof(SmallHeader) + classBytes(cls);
        if (static_cast<std::size_t>(end_ - next_) < need && !newSlab(need)) return nullptr;
        auto* header = reinterpret_cast<SmallHeader*>(next_);
        next_ += need;
        ASAN_UNPOISON_MEMORY_REGION(header, sizeof(SmallHeader) + size);
        header->Class = cls;
        return header + 1;
    }

    void giveSmall(void* block) {
        const std::size_t cls = classOf(block);
        auto* freed = static_cast<FreeBlock*>(block);
        ASAN_UNPOISON_MEMORY_REGION(freed, sizeof(FreeBlock));
        freed->Next = free_[cls];
        free_[cls] = freed;
        ASAN_POISON_MEMORY_REGION(freed, classBytes(cls));
    }

    // A fresh slab with room for `need` bytes; what was left of the last one stays unused.
    bool newSlab(std::size_t need) {
        const std::size_t bytes = std::max(slabBytes_, sizeof(Slab) + need);
        if (bytes > budget_ - used_) return false;
        auto* slab = static_cast<Slab*>(std::malloc(bytes));
        if (slab == nullptr) return false;
        used_ += bytes;
        slab->Next = slabs_;
        slab->Bytes = bytes;
        slabs_ = slab;
        next_ = reinterpret_cast<char*>(slab + 1);
        end_ = reinterpret_cast<char*>(slab) + bytes;
        ASAN_POISON_MEMORY_REGION(next_, static_cast<std::size_t>(end_ - next_));
        slabBytes_ = std::min(slabBytes_ * 2, MAX_SLAB);
        return true;
    }

    // A block of `size` > MAX_SMALL bytes from malloc, counted with malloc's own rounding.
    void* takeLarge(std::size_t size) {
        const std::size_t room = budget_ - used_;  // used_ <= budget_ while the parse goes on
        if (size >= room || room - size < sizeof(LargeHeader)) return nullptr;
        auto* block = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + size));
        if (block == nullptr) return nullptr;
        block->Bytes = ::malloc_usable_size(block) + sizeof(std::size_t);
        block->Class = LARGE;
        block->Prev = &large_;
        block->Next = large_.Next;
        large_.Next->Prev = block;
        large_.Next = block;
        used_ += block->Bytes;
        // Past the budget now that malloc's rounding is counted: kept on the list, freed with it.
        if (used_ > budget_) return nullptr;
        return block + 1;
    }

    void giveLarge(LargeHeader* block) {
        block->Prev->Next = block->Next;
        block->Next->Prev = block->Prev;
        used_ -= block->Bytes;
        std::free(block);
    }

    // The parse running on this thread, if any, for the signal handler. Constant-initialised
    // and of static TLS, so reading it from the handler needs no allocation.
    static thread_local std::atomic<Arena*> current;

    std::size_t budget_;
    std::size_t used_ = 0;  // bytes of the slabs and large blocks held
    Slab* slabs_ = nullptr;
    char* next_ = nullptr;  // the free part of the newest slab
    char* end_ = nullptr;
    std::size_t slabBytes_ = FIRST_SLAB;  // of the next slab
    FreeBlock* free_[CLASSES] = {};
    LargeHeader large_{};  // the list's head; its own fields are never a block
    sigjmp_buf exit_{};    // set by RunGumbo while Gumbo runs
    std::atomic<bool> inAllocator_{false};
    std::atomic<bool> timedOut_{false};
};

thread_local std::atomic<Arena*> Arena::current{nullptr};

namespace {
void onCpuTimer(int /*signal*/) { Arena::OnCpuTimer(); }
}  // namespace

static_assert(std::atomic<Arena*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may touch only lock-free atomics");

BoundedTree::BoundedTree(std::unique_ptr<Arena> arena, const GumboInternalOutput* output) noexcept
    : arena_(std::move(arena)), output_(output) {}
BoundedTree::BoundedTree(BoundedTree&&) noexcept = default;
BoundedTree& BoundedTree::operator=(BoundedTree&&) noexcept = default;
BoundedTree::~BoundedTree() = default;

Result<BoundedTree> BoundedTree::Parse(const std::string& text, const ParseLimits& limits) {
    auto arena = std::make_unique<Arena>(limits.MaxTreeBytes);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::Allocate;
    options.deallocator = &Arena::Free;
    options.userdata = arena.get();
    // No error records: nothing reads them, and each one copies the stack of open elements,
    // which makes their memory grow with the square of the nesting depth.
    options.max_errors = 0;

    Abandoned why = NO_TIMER;
    GumboOutput* output = nullptr;
    {
        CpuDeadline deadline(limits.MaxCpuTime);
        if (deadline.Prepare())
            output = Arena::RunGumbo(arena.get(), &deadline, &options, &text, &why);
    }
    if (why == OUT_OF_TIME) return Errc::Timeout;
    // Without its timer a parse would have no time bound: refused like one without memory.
    if (why != NOT_ABANDONED) return Errc::Exhausted;
    return BoundedTree(std::move(arena), output);
}

}  // namespace platform::html::detail
