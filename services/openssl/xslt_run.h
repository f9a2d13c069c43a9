// Runs of a caller's stylesheet under the limits of the settings, and the XML-DSig XSLT transform
// built on them.
//
// Every run (while signing and while verifying) is bounded three ways:
//  - time: past xsltTimeLimitMs the engine is stopped;
//  - memory: libxml2 allocates through a counting allocator; past xsltMemoryLimitMiB the run is
//    stopped, and past twice that its allocations fail;
//  - operations: libxml2's XPath operation limit and libxslt's instruction limit, both
//    xsltOperationLimit per run, stop a single expensive expression too (the time limit is also
//    checked as the run allocates).
// The transform replaces xmlsec1's own XSLT transform under the same URI, so the bytes a
// signature covers are always those of a bounded run.
#pragma once

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>
#include <xmlsec/transforms.h>

#include <string>
#include <string_view>

#include "services/openssl/settings.h"
#include "services/openssl/xml_parse.h"

namespace sb::openssl_service {

// Once, before libxml2 is initialised: the counting allocator.
void InstallCountingAllocator();

// libxml2 keeps its error handlers per thread: silences them on the calling thread and counts
// the errors libxslt reports.
void QuietXmlErrors();

// Once, after xmlsec1 is initialised: `prefs` for every run, and the bounded XSLT transform in
// place of xmlsec1's. False when it cannot be done.
bool RegisterBoundedXsltTransform(xsltSecurityPrefsPtr prefs);
xmlSecTransformId BoundedXsltTransform();

// Compiles a stylesheet. Throws ServiceError when it includes, imports or loads anything, or has
// errors.
StylePtr CompileStylesheet(xmlNodePtr stylesheet_root);

// Runs `style` over the XML text `input` under the limits and returns its serialised result.
// Throws ServiceError naming the limit that stopped it, or the reason it failed.
std::string RunStylesheet(xsltStylesheetPtr style, std::string_view input, const Settings& settings);

// The settings the bounded transform uses on this thread while this object lives, and the
// description of its failure, if one failed. A failed run lets xmlsec1 go on with no output from
// the transform: whatever xmlsec1 made while failure() is not empty must be discarded.
class ScopedXsltRuns {
 public:
  explicit ScopedXsltRuns(const Settings& settings);
  ~ScopedXsltRuns();
  ScopedXsltRuns(const ScopedXsltRuns&) = delete;
  ScopedXsltRuns& operator=(const ScopedXsltRuns&) = delete;

  // Empty when no run failed.
  const std::string& failure() const;

  // Every run from now on must output exactly `text` (what the user was shown and agreed to);
  // a run that outputs anything else fails. `text` must outlive this object.
  void ExpectOutput(const std::string& text);

 private:
  const Settings* previous_settings_;
  std::string previous_failure_;
  const std::string* previous_expected_;
};

}  // namespace sb::openssl_service
