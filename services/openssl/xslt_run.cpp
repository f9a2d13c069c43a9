/*
 * Runs XSLT stylesheets within limits on time, memory and operations, and puts that bounded run in
 * place of xmlsec1's own XSLT transform. A counting allocator installed into libxml2 charges each
 * thread's allocations to a thread-local Budget while RunStylesheet is active, and a RunClock
 * watchdog thread per run marks expiry; both stop the engine through its transform context. The
 * registered transform gathers the pushed data, runs it through RunStylesheet on the last chunk
 * and records failures in thread-local state. ScopedXsltRuns sets that state (settings, expected
 * output, first failure) around a signing or verification and restores the previous values
 * afterwards.
 */
#include "services/openssl/xslt_run.h"

#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <malloc.h>
#include <xmlsec/buffer.h>
#include <xmlsec/list.h>
#include <xmlsec/strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/thread_annotations.h"
#include "services/openssl/service_error.h"

namespace sb::openssl_service {

namespace {

// ---------------------------------------------------------------------------------------------
// Memory: libxml2, libxslt and xmlsec1 allocate through libxml2's allocator functions. While a
// run is active on a thread, what that thread allocates and frees is counted against its budget.

struct Budget {
  // Past soft an allocation still succeeds but the budget is marked over and the engine stopped;
  // past hard the allocation returns null.
  std::size_t soft = 0;  // past it the run is stopped
  std::size_t hard = 0;  // past it allocations fail
  // Signed because blocks allocated before the scope began may be freed inside it and push the
  // count below zero; Admit treats a negative count as zero.
  std::ptrdiff_t used = 0;
  bool over = false;
  // The RunClock's flag, read on every counted allocation.
  const std::atomic<bool>* expired = nullptr;
  // The running transform context; non-null only while xsltApplyStylesheetUser runs, so StopRun
  // touches nothing otherwise.
  xsltTransformContextPtr ctxt = nullptr;
};

// Thread-local, so only the running thread's allocations are counted; other threads see null and
// allocate without a budget.
thread_local Budget* t_budget = nullptr;
// Reset before each compile and run; any nonzero count afterwards is treated as failure.
thread_local int t_xslt_errors = 0;

// Makes the engine stop: at its next instruction, and inside an XPath expression at its next
// operation. Runs on the engine's own thread.
void StopRun(Budget& b) {
  xsltTransformContextPtr ctxt = b.ctxt;
  if (ctxt == nullptr) return;
  __atomic_store_n(&ctxt->state, XSLT_STATE_STOPPED, __ATOMIC_RELAXED);
  // Only when a limit is set: forcing the count to the limit makes the next operation check fail.
  // A memory or time stop therefore also reads as an operation overrun afterwards.
  if (ctxt->opLimit != 0) ctxt->opCount = ctxt->opLimit;
  if (ctxt->xpathCtxt != nullptr && ctxt->xpathCtxt->opLimit != 0) ctxt->xpathCtxt->opCount = ctxt->xpathCtxt->opLimit;
}

// Whether `more` bytes may be allocated now; checks the clock's verdict on the way.
bool Admit(Budget& b, std::size_t more) {
  // Checking the clock here stops an expired run on its own thread even inside XPath, where the
  // state is not checked between operations.
  if (b.expired != nullptr && b.expired->load(std::memory_order_relaxed)) StopRun(b);
  const std::size_t used = b.used > 0 ? static_cast<std::size_t>(b.used) : 0;
  // Compared as used > hard - more so the sum cannot overflow; the first test keeps hard - more
  // from wrapping. Example: hard 100, used 60, more 50 gives 60 > 50, refused.
  if (more > b.hard || used > b.hard - more) {
    b.over = true;
    StopRun(b);
    return false;
  }
  // Example: soft 50, hard 100, used 40, more 20 gives 60 > 50: the allocation is admitted, but
  // the run is marked over and stopped.
  if (used + more > b.soft) {
    b.over = true;
    StopRun(b);
  }
  return true;
}

// Counts what malloc actually reserved (glibc's malloc_usable_size), and CountingFree subtracts
// the same measure, so each block adds and removes equal amounts.
std::ptrdiff_t UsableSize(void* p) { return static_cast<std::ptrdiff_t>(malloc_usable_size(p)); }

void CountingFree(void* p) {
  Budget* b = t_budget;
  // Null pointers are not counted; freeing them is a no-op.
  if (b != nullptr && p != nullptr) b->used -= UsableSize(p);
  std::free(p);
}

void* CountingMalloc(std::size_t size) {
  Budget* b = t_budget;
  // Admission is on the requested size; the count then grows by the usable size, which may be
  // somewhat larger.
  if (b != nullptr && !Admit(*b, size)) return nullptr;
  void* p = std::malloc(size);
  if (b != nullptr && p != nullptr) b->used += UsableSize(p);
  return p;
}

void* CountingRealloc(void* old, std::size_t size) {
  // A null old block is a plain allocation, and size zero frees the block and returns null.
  if (old == nullptr) return CountingMalloc(size);
  if (size == 0) {
    CountingFree(old);
    return nullptr;
  }
  Budget* b = t_budget;
  const std::ptrdiff_t before = UsableSize(old);
  // Only growth is admitted, and only the difference. Example: a 64-byte usable block grown to 100
  // admits 36; shrinking is never refused.
  if (b != nullptr && size > static_cast<std::size_t>(before) && !Admit(*b, size - static_cast<std::size_t>(before))) {
    return nullptr;
  }
  void* p = std::realloc(old, size);
  // On failure realloc returns null and leaves the old block, which stays counted as it was.
  if (b != nullptr && p != nullptr) b->used += UsableSize(p) - before;
  return p;
}

// Copies through CountingMalloc so the copy is charged, and CountingFree later subtracts it.
char* CountingStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(CountingMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

class BudgetScope {
 public:
  // Restoring the previous budget on exit lets scopes nest on one thread.
  explicit BudgetScope(Budget* budget) : previous_(t_budget) { t_budget = budget; }
  ~BudgetScope() { t_budget = previous_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

// ---------------------------------------------------------------------------------------------
// Time: a watchdog thread per run. Past the limit it marks the run expired and stops the engine
// at its next instruction; the allocator stops XPath expressions as they allocate.

class RunClock {
 public:
  // The watchdog thread runs from construction; the destructor's Finish joins it, so it never
  // outlives the clock.
  explicit RunClock(int limit_ms) : thread_([this, limit_ms] { Watch(limit_ms); }) {}
  ~RunClock() { Finish(); }
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;

  // The engine's context, while it exists; detached before it is freed.
  void Attach(xsltTransformContextPtr ctxt) {
    // Taken under the mutex so Watch sees either this context or none. If the clock has already
    // expired, the context is stopped at once.
    sb::platform::MutexLock lock(mutex_);
    ctxt_ = ctxt;
    if (ctxt_ != nullptr && expired_.load()) __atomic_store_n(&ctxt_->state, XSLT_STATE_STOPPED, __ATOMIC_RELAXED);
  }
  // Safe to call twice: after the first join the thread is no longer joinable. Clearing ctxt_
  // under the lock keeps the watchdog away from a context about to be freed.
  void Finish() {
    {
      sb::platform::MutexLock lock(mutex_);
      done_ = true;
      ctxt_ = nullptr;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<bool>& expired() const { return expired_; }

 private:
  void Watch(int limit_ms) {
    // Holds the mutex except while waiting, and loops until Finish sets done_ or WaitUntil ends
    // the loop at the deadline. Expiry is decided under the same mutex Finish takes, so a clock
    // finished first is never marked expired.
    sb::platform::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done_ && lock.WaitUntil(wake_, deadline)) {
    }
    if (!done_) {
      expired_.store(true);
      // The engine checks this state between instructions and stops.
      if (ctxt_ != nullptr) __atomic_store_n(&ctxt_->state, XSLT_STATE_STOPPED, __ATOMIC_RELAXED);
    }
  }

  sb::platform::Mutex mutex_;
  std::condition_variable wake_;
  bool done_ SB_GUARDED_BY(mutex_) = false;
  // Atomic because the allocator reads it on the engine's thread without the mutex.
  std::atomic<bool> expired_{false};
  xsltTransformContextPtr ctxt_ SB_GUARDED_BY(mutex_) = nullptr;
  std::thread thread_;  // last: starts once the members above exist
};

// ---------------------------------------------------------------------------------------------

xsltSecurityPrefsPtr g_prefs = nullptr;

// libxml2 messages are discarded, while XSLT messages are only counted.
void SilentGeneric(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}
void CountingXsltError(void*, const char*, ...) { ++t_xslt_errors; }

// The data a stylesheet runs over is the canonical form of the document (or of the element a
// reference names), which may be somewhat longer than the document's text and carries the
// namespace declarations in scope on its first element.
XmlLimits InputLimits(const XmlLimits& limits) {
  // Example: max_bytes 1048576 gives 2 × 1048576 + 65536 = 2162688 bytes for the input; the result
  // is clamped to INT32_MAX so it stays within int range.
  XmlLimits input = limits;
  input.max_bytes = std::min<std::size_t>(2 * limits.max_bytes + 65536, INT32_MAX);
  input.max_attributes = 2 * limits.max_attributes;
  return input;
}

// Collects the serialised result up to cap bytes; over marks a write that would have passed it.
struct OutputSink {
  std::string text;
  std::size_t cap = 0;
  bool over = false;
};

int WriteOutput(void* context, const char* data, int length) {
  auto* sink = static_cast<OutputSink*>(context);
  // Returning -1 makes the output buffer fail, so RunStylesheet sets failed, and over then reports
  // the run as over its memory limit.
  if (length < 0 || sink->text.size() + static_cast<std::size_t>(length) > sink->cap) {
    sink->over = true;
    return -1;
  }
  sink->text.append(data, static_cast<std::size_t>(length));
  return length;
}
int CloseOutput(void*) { return 0; }

// Never returns: FailInput throws with the refusal prefix added.
[[noreturn]] void Refuse(const std::string& why) { FailInput("XSLT-схема отклонена: " + why); }

// ---------------------------------------------------------------------------------------------
// The XSLT transform of XML-DSig (input: octets, read as XML; output: the serialised result),
// with the same processing as xmlsec1's own, each run bounded.

thread_local const Settings* t_settings = nullptr;
// Holds only the first failure, since RecordFailure leaves a non-empty value in place.
thread_local std::string t_failure;
// When set, each run's output must equal this text exactly.
thread_local const std::string* t_expected = nullptr;

const Settings& CurrentSettings() {
  static const Settings defaults;
  // Without an active ScopedXsltRuns on this thread, default settings apply.
  return t_settings != nullptr ? *t_settings : defaults;
}

void RecordFailure(const std::string& description) {
  if (t_failure.empty()) t_failure = description;
}

struct TransformState {
  xsltStylesheetPtr style = nullptr;
  std::string input;
  bool failed = false;
};

TransformState*& StateOf(xmlSecTransformPtr t) {
  // The object is allocated with objSize = sizeof(xmlSecTransform) plus one pointer (see the
  // registration below), so the state pointer sits right after xmlsec1's header. Returning a
  // reference lets initialize and finalize set it.
  return *reinterpret_cast<TransformState**>(reinterpret_cast<unsigned char*>(t) + sizeof(xmlSecTransform));
}

int TransformInitialize(xmlSecTransformPtr t) {
  // nothrow so no exception crosses into xmlsec1's C caller; -1 reports the failure.
  StateOf(t) = new (std::nothrow) TransformState();
  return StateOf(t) != nullptr ? 0 : -1;
}

// Works after a failed initialize too, when the slot is null.
void TransformFinalize(xmlSecTransformPtr t) {
  TransformState* state = StateOf(t);
  if (state != nullptr) {
    if (state->style != nullptr) xsltFreeStylesheet(state->style);
    delete state;
  }
  StateOf(t) = nullptr;
}

// The stylesheet is the content of the Transform element, written out and parsed on its own.
int TransformReadNode(xmlSecTransformPtr t, xmlNodePtr node, xmlSecTransformCtxPtr) {
  TransformState* state = StateOf(t);
  // A second readNode on the same transform is refused.
  if (state == nullptr || state->style != nullptr) return -1;
  try {
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer) throw std::bad_alloc();
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
      // Every child is written out, including text around the stylesheet element, and the
      // concatenation is parsed as a document of its own.
      xmlNodeDump(buffer.get(), child->doc, child, 0, 0);
    }
    const std::string_view text(C(xmlBufferContent(buffer.get())), static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    DocPtr doc = ParseXml(text, "XSLT-схема", CurrentSettings().xml);
    state->style = CompileStylesheet(xmlDocGetRootElement(doc.get())).release();
    return 0;
  } catch (const ServiceError& e) {
    RecordFailure(e.what());
  } catch (const std::bad_alloc&) {
    RecordFailure("Недостаточно памяти");
  } catch (...) {
    RecordFailure("XSLT-схема отклонена: внутренняя ошибка");
  }
  return -1;
}

// A failed run is recorded, not returned: xmlsec1 loses memory when a transform fails while the
// data is pushed into it, and whoever started the signing or verification checks the record
// before using anything xmlsec1 made (see ScopedXsltRuns). The failed transform outputs nothing.
int TransformExecute(xmlSecTransformPtr t, int last, xmlSecTransformCtxPtr) {
  TransformState* state = StateOf(t);
  if (state == nullptr || state->style == nullptr) return -1;
  // The first call moves None to Working; calls after Finished do nothing, and any other status is
  // refused.
  if (t->status == xmlSecTransformStatusNone) t->status = xmlSecTransformStatusWorking;
  if (t->status == xmlSecTransformStatusFinished) return 0;
  if (t->status != xmlSecTransformStatusWorking) return -1;
  const xmlSecSize n = xmlSecBufferGetSize(&t->inBuf);
  try {
    const Settings& settings = CurrentSettings();
    // Once failed, further chunks are dropped instead of accumulated.
    if (n > 0 && !state->failed) {
      state->input.append(reinterpret_cast<const char*>(xmlSecBufferGetData(&t->inBuf)), n);
      // Bounded as it arrives; the whole is checked before it is parsed.
      if (state->input.size() > InputLimits(settings.xml).max_bytes) {
        FailInput("Данные для XSLT-схемы: размер текста больше допустимого (параметр xmlMaxDocumentBytes = " +
                  std::to_string(settings.xml.max_bytes) + ")");
      }
    }
    if (last != 0 && !state->failed) {
      const std::string output = RunStylesheet(state->style, state->input, settings);
      // On a mismatch outBuf stays empty and only the failure is recorded.
      if (t_expected != nullptr && output != *t_expected) {
        FailInput("Результат XSLT-схемы при подписи отличается от показанного пользователю; документ не подписан");
      }
      if (xmlSecBufferSetData(&t->outBuf, reinterpret_cast<const xmlSecByte*>(output.data()),
                              static_cast<xmlSecSize>(output.size())) < 0) {
        throw std::bad_alloc();
      }
    }
  } catch (const ServiceError& e) {
    RecordFailure(e.what());
    state->failed = true;
  } catch (const std::bad_alloc&) {
    RecordFailure("Недостаточно памяти");
    state->failed = true;
  } catch (...) {
    RecordFailure("XSLT-схема отклонена: внутренняя ошибка");
    state->failed = true;
  }
  // The chunk is consumed even after a failure, so xmlsec1 finds no data left unread.
  if (n > 0 && xmlSecBufferRemoveHead(&t->inBuf, n) < 0) return -1;
  // Releases the gathered input's memory as soon as the run has failed.
  if (state->failed) std::string().swap(state->input);
  if (last != 0) {
    std::string().swap(state->input);
    t->status = xmlSecTransformStatusFinished;
  }
  return 0;
}

// Filled in by RegisterBoundedXsltTransform; BoundedXsltTransform returns its address.
_xmlSecTransformKlass g_transform_klass{};

}  // namespace

// Replaces libxml2's allocator for the whole process; with no budget on a thread these are plain
// malloc, realloc and free.
void InstallCountingAllocator() { xmlMemSetup(CountingFree, CountingMalloc, CountingRealloc, CountingStrdup); }

void QuietXmlErrors() {
  xmlSetGenericErrorFunc(nullptr, SilentGeneric);
  xmlSetStructuredErrorFunc(nullptr, SilentStructured);
  xsltSetGenericErrorFunc(nullptr, CountingXsltError);
  ExternalLoadRefused() = false;
  t_xslt_errors = 0;
}

StylePtr CompileStylesheet(xmlNodePtr stylesheet_root) {
  // Copying into a fresh document makes the compiled stylesheet independent of the source tree;
  // xmlReconciliateNs adds namespace declarations the copy used from ancestors it no longer has.
  DocPtr doc(xmlNewDoc(X("1.0")));
  if (!doc) throw std::bad_alloc();
  xmlNodePtr copy = xmlDocCopyNode(stylesheet_root, doc.get(), 1);
  if (copy == nullptr) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  // Resetting here makes only this parse's refusals and errors count.
  ExternalLoadRefused() = false;
  t_xslt_errors = 0;
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc.get());
  const bool refused = ExternalLoadRefused();
  if (style == nullptr || style->errors != 0 || refused || t_xslt_errors != 0) {
    if (style != nullptr) {
      // On success xsltParseStylesheetDoc gives the document to the stylesheet, which frees it;
      // when style is null the DocPtr frees it instead.
      doc.release();  // the stylesheet owns the document
      xsltFreeStylesheet(style);
    }
    if (refused) Refuse("xsl:include, xsl:import и загрузка внешних документов запрещены");
    Refuse("схема содержит ошибки");
  }
  doc.release();
  return StylePtr(style);
}

// Parses the input with the widened limits, runs the stylesheet under the budget and watchdog,
// serialises into the sink, frees everything, then refuses with the first matching reason in a
// fixed order.
std::string RunStylesheet(xsltStylesheetPtr style, std::string_view input, const Settings& settings) {
  const XsltLimits& limits = settings.xslt;
  RunClock clock(limits.time_ms);
  Budget budget;
  budget.soft = limits.memory_bytes;
  // Example: memory_bytes 64 MiB gives a soft limit of 64 MiB, a hard limit of 128 MiB, and output
  // capped at 128 MiB.
  budget.hard = 2 * limits.memory_bytes;
  budget.expired = &clock.expired();
  OutputSink sink;
  sink.cap = budget.hard;
  bool failed = false;
  bool operations_exceeded = false;
  {
    const BudgetScope scope(&budget);
    DocPtr doc;
    try {
      doc = ParseXml(input, "Данные для XSLT-схемы", InputLimits(settings.xml));
    } catch (const ServiceError&) {
      // A parse error caused by the budget is swallowed so the memory refusal below reports it;
      // doc stays null and the run counts as failed.
      if (!budget.over) throw;
    }
    xsltTransformContextPtr ctxt = doc ? xsltNewTransformContext(style, doc.get()) : nullptr;
    if (ctxt == nullptr) {
      failed = true;
    } else {
      xsltSetCtxtSecurityPrefs(g_prefs, ctxt);
      xsltSetTransformErrorFunc(ctxt, nullptr, CountingXsltError);
      ctxt->opLimit = limits.operations;
      ctxt->opCount = 0;
      if (ctxt->xpathCtxt != nullptr) {
        ctxt->xpathCtxt->opLimit = limits.operations;
        ctxt->xpathCtxt->opCount = 0;
      }
      // Set only now so StopRun can reach this context, and cleared again before it is freed.
      budget.ctxt = ctxt;
      clock.Attach(ctxt);
      ExternalLoadRefused() = false;
      t_xslt_errors = 0;
      xmlDocPtr result = xsltApplyStylesheetUser(style, doc.get(), nullptr, nullptr, nullptr, ctxt);
      // Read before the context is freed. StopRun also fills these counts, which is why time and
      // memory are checked before operations below.
      operations_exceeded = (ctxt->opLimit != 0 && ctxt->opCount >= ctxt->opLimit) ||
                            (ctxt->xpathCtxt != nullptr && ctxt->xpathCtxt->opLimit != 0 &&
                             ctxt->xpathCtxt->opCount >= ctxt->xpathCtxt->opLimit);
      // The result is only serialised when the run ended normally with no counted XSLT errors.
      if (result != nullptr && ctxt->state == XSLT_STATE_OK && t_xslt_errors == 0) {
        xmlOutputBufferPtr output = xmlOutputBufferCreateIO(WriteOutput, CloseOutput, &sink, nullptr);
        if (output == nullptr || xsltSaveResultTo(output, result, style) < 0) failed = true;
        if (output != nullptr && xmlOutputBufferClose(output) < 0) failed = true;
      } else {
        failed = true;
      }
      // Detached before freeing; the frees still run inside the budget scope, so they are counted
      // back.
      clock.Attach(nullptr);
      budget.ctxt = nullptr;
      if (result != nullptr) xmlFreeDoc(result);
      xsltFreeTransformContext(ctxt);
    }
  }
  // Joining the watchdog first makes the expired flag final before it is read.
  clock.Finish();
  if (clock.expired().load()) Refuse("время выполнения превысило " + std::to_string(limits.time_ms) + " мс");
  if (budget.over || sink.over) {
    // Shifting by 20 gives whole MiB, e.g. 67108864 bytes reads as 64.
    Refuse("расход памяти превысил " + std::to_string(limits.memory_bytes >> 20) + " МиБ (параметр xsltMemoryLimitMiB)");
  }
  if (operations_exceeded) {
    Refuse("выполнено больше " + std::to_string(limits.operations) + " операций (параметр xsltOperationLimit)");
  }
  if (ExternalLoadRefused()) Refuse("чтение и запись файлов и обращение к сети (document(), xsl:document) запрещены");
  if (failed || t_xslt_errors != 0) Refuse("ошибка выполнения или запрещённое обращение к файлам или сети");
  return std::move(sink.text);
}

// Stores the security preferences for every run and fills in the class. It replaces any registered
// transform with the same href so signature processing picks this one, and appends the class
// otherwise; returns false on any list failure.
bool RegisterBoundedXsltTransform(xsltSecurityPrefsPtr prefs) {
  g_prefs = prefs;
  _xmlSecTransformKlass& k = g_transform_klass;
  k.klassSize = sizeof(_xmlSecTransformKlass);
  // Room for the state pointer that StateOf reads after the header.
  k.objSize = sizeof(xmlSecTransform) + sizeof(TransformState*);
  k.name = xmlSecNameXslt;
  k.href = xmlSecHrefXslt;
  k.usage = xmlSecTransformUsageDSigTransform;
  k.initialize = TransformInitialize;
  k.finalize = TransformFinalize;
  k.readNode = TransformReadNode;
  k.getDataType = xmlSecTransformDefaultGetDataType;
  k.pushBin = xmlSecTransformDefaultPushBin;
  k.popBin = xmlSecTransformDefaultPopBin;
  k.execute = TransformExecute;
  // In place of xmlsec1's transform with the same URI.
  xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
  if (ids == nullptr) return false;
  for (xmlSecSize i = 0; i < xmlSecPtrListGetSize(ids); ++i) {
    auto* id = static_cast<const xmlSecTransformKlass*>(xmlSecPtrListGetItem(ids, i));
    if (id != nullptr && id->href != nullptr && xmlStrEqual(id->href, k.href) != 0) {
      return xmlSecPtrListSet(ids, &k, i) >= 0;
    }
  }
  return xmlSecTransformIdsRegister(&k) >= 0;
}

xmlSecTransformId BoundedXsltTransform() { return &g_transform_klass; }

ScopedXsltRuns::ScopedXsltRuns(const Settings& settings)
    : previous_settings_(t_settings), previous_failure_(t_failure), previous_expected_(t_expected) {
  t_settings = &settings;
  t_failure.clear();
  t_expected = nullptr;
}

ScopedXsltRuns::~ScopedXsltRuns() {
  t_settings = previous_settings_;
  t_failure = previous_failure_;
  t_expected = previous_expected_;
}

// Only the pointer is kept, so the text must outlive every run it checks.
void ScopedXsltRuns::ExpectOutput(const std::string& text) { t_expected = &text; }

// Empty when no run has failed since the scope began.
const std::string& ScopedXsltRuns::failure() const { return t_failure; }

}  // namespace sb::openssl_service
