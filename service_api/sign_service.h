// The signing service's contract: the ProgID under which the component is registered and its
// four dual interfaces, in their method order (each follows the seven methods of IUnknown and
// IDispatch). The host calls it, the services implement it, the tools register and check it.
//
// Service components implement the raw_* methods. Callers use the inline wrappers without the
// prefix, which raise _com_error (with the component's error information) on a failing HRESULT
// and hand results back as owning wrappers.
//
// Strings travel as BSTR; the caller of a raw method owns every BSTR and reference it receives.
// `flag` is the needVisualize option: 1 or 0. A verdict is valid only when VARIANT_TRUE (-1).
#pragma once

#include "com/com.h"

// The macro lets one ProgID literal give both a narrow constant and, joined to the L"" prefix, a
// wide constant. It is undefined right after, so no macro is left behind.
#define SB_SIGN_SERVICE_PROG_ID "TarvServiceLibrary.TarvService"
inline constexpr char kSignServiceProgId[] = SB_SIGN_SERVICE_PROG_ID;
inline constexpr wchar_t kSignServiceProgIdW[] = L"" SB_SIGN_SERVICE_PROG_ID;
#undef SB_SIGN_SERVICE_PROG_ID

// Declared ahead because ISignService returns pointers to them before their definitions.
struct IXmlCryptoContext;
struct IBinaryCryptoContext;

// The entry interface: it only makes contexts, one kind for XML signatures and one for binary data
// or hashes.
struct ISignService : IDispatch {
  // Raw methods report through the HRESULT and the out pointer. The order of these virtual
  // declarations is the interface's vtable order, which compiled components and callers must
  // share.
  virtual HRESULT STDMETHODCALLTYPE raw_CreateXmlContext(IXmlCryptoContext** context) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_CreateBinaryContext(IBinaryCryptoContext** context) = 0;

  // Both return a new reference, or null when the service made no context.
  [[nodiscard]] IXmlCryptoContext* CreateXmlContext();
  [[nodiscard]] IBinaryCryptoContext* CreateBinaryContext();

 protected:
  // A protected non-virtual destructor stops callers from deleting the object through this
  // pointer; COM objects end through Release.
  ~ISignService() = default;
};

// The methods shared by both context kinds. The two context interfaces derive from it, so their
// own methods follow these four in the vtable.
struct ICryptoContext : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE raw_SetParameter(BSTR name, BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_GetParameter(BSTR name, BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_CloseContext() = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_IsClosed(VARIANT_BOOL* closed) = 0;

  void SetParameter(const _bstr_t& name, const _bstr_t& value);
  _bstr_t GetParameter(const _bstr_t& name);
  void CloseContext();
  // True only when the service answered VARIANT_TRUE; any other value counts as open.
  bool IsClosed();

 protected:
  ~ICryptoContext() = default;
};

struct IXmlCryptoContext : ICryptoContext {
  virtual HRESULT STDMETHODCALLTYPE raw_SignXml(BSTR doc, BSTR element_uri, BSTR xslt, BSTR xslt_uri,
                                                BSTR signed_properties, BSTR unsigned_properties,
                                                BSTR properties_namespace_ref, BSTR properties_namespace_prefix,
                                                LONG flag, BSTR* signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_VerifyXml(BSTR doc, BSTR xslt, BSTR signature, BSTR certificate, LONG flag,
                                                  VARIANT_BOOL* verdict) = 0;

  _bstr_t SignXml(const _bstr_t& doc, const _bstr_t& element_uri, const _bstr_t& xslt, const _bstr_t& xslt_uri,
                  const _bstr_t& signed_properties, const _bstr_t& unsigned_properties,
                  const _bstr_t& properties_namespace_ref, const _bstr_t& properties_namespace_prefix, LONG flag);
  // Returns the raw VARIANT_BOOL, not bool, so the caller must compare the result with
  // VARIANT_TRUE itself, as IsClosed does.
  VARIANT_BOOL VerifyXml(const _bstr_t& doc, const _bstr_t& xslt, const _bstr_t& signature,
                         const _bstr_t& certificate, LONG flag);

 protected:
  ~IXmlCryptoContext() = default;
};

// Signs and verifies either whole data or a hash the caller supplies. The hash forms take no flag.
struct IBinaryCryptoContext : ICryptoContext {
  virtual HRESULT STDMETHODCALLTYPE raw_SignData(BSTR doc, BSTR mime_type, BSTR signed_attributes,
                                                 BSTR unsigned_attributes, LONG flag, BSTR* signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_SignHash(BSTR hash, BSTR mime_type, BSTR signed_attributes,
                                                 BSTR unsigned_attributes, BSTR* signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_VerifyData(BSTR doc, BSTR mime_type, BSTR signature, BSTR certificate,
                                                   LONG flag, VARIANT_BOOL* verdict) = 0;
  virtual HRESULT STDMETHODCALLTYPE raw_VerifyHash(BSTR hash, BSTR signature, BSTR certificate,
                                                   VARIANT_BOOL* verdict) = 0;

  _bstr_t SignData(const _bstr_t& doc, const _bstr_t& mime_type, const _bstr_t& signed_attributes,
                   const _bstr_t& unsigned_attributes, LONG flag);
  _bstr_t SignHash(const _bstr_t& hash, const _bstr_t& mime_type, const _bstr_t& signed_attributes,
                   const _bstr_t& unsigned_attributes);
  VARIANT_BOOL VerifyData(const _bstr_t& doc, const _bstr_t& mime_type, const _bstr_t& signature,
                          const _bstr_t& certificate, LONG flag);
  VARIANT_BOOL VerifyHash(const _bstr_t& hash, const _bstr_t& signature, const _bstr_t& certificate);

 protected:
  ~IBinaryCryptoContext() = default;
};

// Binds each interface to its interface ID, so that __uuidof, used by Check and the smart pointers
// below, yields it.
__CRT_UUID_DECL(ISignService, 0x8B314071, 0x5880, 0x4497, 0xAB, 0x6B, 0xD9, 0x4B, 0xF8, 0xC1, 0x05, 0xE1)
__CRT_UUID_DECL(ICryptoContext, 0xFB8B1ECD, 0x2F7B, 0x4B0C, 0x9B, 0x19, 0x54, 0x58, 0x62, 0x64, 0xDB, 0x7E)
__CRT_UUID_DECL(IXmlCryptoContext, 0x11C78AEF, 0x0D6C, 0x497D, 0xBC, 0x40, 0xDA, 0x9E, 0x18, 0x7B, 0x1F, 0xFE)
__CRT_UUID_DECL(IBinaryCryptoContext, 0x9AB464EB, 0xD786, 0x4C18, 0x8A, 0x97, 0xD9, 0x3D, 0xA5, 0xEC, 0x61, 0x81)

_COM_SMARTPTR_TYPEDEF(ISignService, __uuidof(ISignService));
// With the line above, these define the ...Ptr smart pointers, such as IXmlCryptoContextPtr. A
// smart pointer releases its reference when destroyed and queries for its interface when assigned
// another one.
_COM_SMARTPTR_TYPEDEF(ICryptoContext, __uuidof(ICryptoContext));
_COM_SMARTPTR_TYPEDEF(IXmlCryptoContext, __uuidof(IXmlCryptoContext));
_COM_SMARTPTR_TYPEDEF(IBinaryCryptoContext, __uuidof(IBinaryCryptoContext));

// ---------------------------------------------------------------------------------------------
// Wrappers.

namespace sb::service_api::detail {
// Raises the COM error for a failing `hr` of a call on `object` through interface `Interface`.
template <typename Interface>
inline void Check(HRESULT hr, Interface* object) {
  // _com_issue_errorex asks the object for the component's error information about Interface and
  // throws _com_error with it. A succeeding hr, S_FALSE included, returns without raising.
  if (FAILED(hr)) _com_issue_errorex(hr, object, __uuidof(Interface));
}
// Hands the wrapper's own BSTR to a raw method without copying it. The _bstr_t keeps ownership, so
// the pointer is valid only while the argument lives.
inline BSTR In(const _bstr_t& text) { return static_cast<BSTR>(static_cast<OLECHAR*>(text)); }
}  // namespace sb::service_api::detail

inline IXmlCryptoContext* ISignService::CreateXmlContext() {
  // Starting null is what makes a successful call that sets nothing return null. The caller owns
  // the one reference returned and must release it.
  IXmlCryptoContext* context = nullptr;
  sb::service_api::detail::Check(raw_CreateXmlContext(&context), this);
  return context;
}
inline IBinaryCryptoContext* ISignService::CreateBinaryContext() {
  IBinaryCryptoContext* context = nullptr;
  sb::service_api::detail::Check(raw_CreateBinaryContext(&context), this);
  return context;
}

inline void ICryptoContext::SetParameter(const _bstr_t& name, const _bstr_t& value) {
  using sb::service_api::detail::In;
  // Both strings stay owned by the caller's _bstr_t objects throughout the call.
  sb::service_api::detail::Check(raw_SetParameter(In(name), In(value)), this);
}
inline _bstr_t ICryptoContext::GetParameter(const _bstr_t& name) {
  BSTR value = nullptr;
  sb::service_api::detail::Check(raw_GetParameter(sb::service_api::detail::In(name), &value), this);
  // Passing false makes the _bstr_t take over the received BSTR without copying it, so it is freed
  // once, when the result is destroyed.
  return _bstr_t(value, false);
}
inline void ICryptoContext::CloseContext() { sb::service_api::detail::Check(raw_CloseContext(), this); }
inline bool ICryptoContext::IsClosed() {
  // Starts false, so an out value the component leaves unset reads as open.
  VARIANT_BOOL closed = VARIANT_FALSE;
  sb::service_api::detail::Check(raw_IsClosed(&closed), this);
  return closed == VARIANT_TRUE;
}

inline _bstr_t IXmlCryptoContext::SignXml(const _bstr_t& doc, const _bstr_t& element_uri, const _bstr_t& xslt,
                                          const _bstr_t& xslt_uri, const _bstr_t& signed_properties,
                                          const _bstr_t& unsigned_properties,
                                          const _bstr_t& properties_namespace_ref,
                                          const _bstr_t& properties_namespace_prefix, LONG flag) {
  using sb::service_api::detail::In;
  // The component allocates the signature, and the _bstr_t built with false below takes over
  // freeing it.
  BSTR signature = nullptr;
  sb::service_api::detail::Check(
      raw_SignXml(In(doc), In(element_uri), In(xslt), In(xslt_uri), In(signed_properties), In(unsigned_properties),
                  In(properties_namespace_ref), In(properties_namespace_prefix), flag, &signature),
      this);
  return _bstr_t(signature, false);
}
inline VARIANT_BOOL IXmlCryptoContext::VerifyXml(const _bstr_t& doc, const _bstr_t& xslt, const _bstr_t& signature,
                                                 const _bstr_t& certificate, LONG flag) {
  using sb::service_api::detail::In;
  // Starts VARIANT_FALSE, so a verdict the component leaves unset is not valid.
  VARIANT_BOOL verdict = VARIANT_FALSE;
  sb::service_api::detail::Check(raw_VerifyXml(In(doc), In(xslt), In(signature), In(certificate), flag, &verdict), this);
  return verdict;
}

inline _bstr_t IBinaryCryptoContext::SignData(const _bstr_t& doc, const _bstr_t& mime_type,
                                              const _bstr_t& signed_attributes, const _bstr_t& unsigned_attributes,
                                              LONG flag) {
  using sb::service_api::detail::In;
  BSTR signature = nullptr;
  sb::service_api::detail::Check(
      raw_SignData(In(doc), In(mime_type), In(signed_attributes), In(unsigned_attributes), flag, &signature), this);
  return _bstr_t(signature, false);
}
inline _bstr_t IBinaryCryptoContext::SignHash(const _bstr_t& hash, const _bstr_t& mime_type,
                                              const _bstr_t& signed_attributes, const _bstr_t& unsigned_attributes) {
  using sb::service_api::detail::In;
  BSTR signature = nullptr;
  // The hash form has no flag to pass, unlike SignData.
  sb::service_api::detail::Check(
      raw_SignHash(In(hash), In(mime_type), In(signed_attributes), In(unsigned_attributes), &signature), this);
  return _bstr_t(signature, false);
}
inline VARIANT_BOOL IBinaryCryptoContext::VerifyData(const _bstr_t& doc, const _bstr_t& mime_type,
                                                     const _bstr_t& signature, const _bstr_t& certificate,
                                                     LONG flag) {
  using sb::service_api::detail::In;
  VARIANT_BOOL verdict = VARIANT_FALSE;
  sb::service_api::detail::Check(
      raw_VerifyData(In(doc), In(mime_type), In(signature), In(certificate), flag, &verdict), this);
  return verdict;
}
inline VARIANT_BOOL IBinaryCryptoContext::VerifyHash(const _bstr_t& hash, const _bstr_t& signature,
                                                     const _bstr_t& certificate) {
  using sb::service_api::detail::In;
  // As with the other verifications, only VARIANT_TRUE (-1) is a valid verdict. Comparing the
  // returned short with true (1) would never match a valid verdict.
  VARIANT_BOOL verdict = VARIANT_FALSE;
  sb::service_api::detail::Check(raw_VerifyHash(In(hash), In(signature), In(certificate), &verdict), this);
  return verdict;
}
