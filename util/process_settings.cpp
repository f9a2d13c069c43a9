/*
 * Each holder joins its COM apartment in the constructor, raising any failing HRESULT, and leaves
 * it in its destructor.
 */
#include "util/process_settings.h"

TComInit::TComInit() {
  const HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) _com_issue_error(hr);
}

TComInit::~TComInit() { CoUninitialize(); }

TComInitMT::TComInitMT() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) _com_issue_error(hr);
}

TComInitMT::~TComInitMT() { CoUninitialize(); }
