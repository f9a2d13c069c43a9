// The reply envelope of the request processor: its member names and the texts of the failures it
// reports (UTF-16 literals, stored as UTF-8 when set).
#pragma once

#include <json/value.h>

namespace sb::host::reply {

// Member names; a name given this way is not copied into the reply.
inline const Json::StaticString kId("id");
inline const Json::StaticString kContext("context");
inline const Json::StaticString kData("data");
inline const Json::StaticString kResult("result");
inline const Json::StaticString kError("error");
inline const Json::StaticString kSignature("signature");
inline const Json::StaticString kTPrepare("tprepare");
inline const Json::StaticString kTSign("tsign");
inline const Json::StaticString kTVerify("tverify");
inline const Json::StaticString kTAll("tall");

inline constexpr Json::Int kFailed = -2147467259;  // E_FAIL

inline constexpr wchar_t kNeedContext[] = L"Необходимо проинициализировать криптоконтекст";
inline constexpr wchar_t kNotSupported[] = L"Метод не поддерживается";
inline constexpr wchar_t kUnknownError[] = L"Неизвестная ошибка";
inline constexpr wchar_t kAlreadyInitialised[] = L"Криптоконтекст уже проинициализирован";
inline constexpr wchar_t kNoLibrary[] = L"Не удалось подключиться к библиотеке";
inline constexpr wchar_t kContextNotCreated[] = L"Не удалось создать XML контекст";
inline constexpr wchar_t kNotInitialised[] = L"Криптоконтекст не проинициализирован";
inline constexpr wchar_t kNoDocument[] = L"В запросе отсутствует документ";
inline constexpr wchar_t kNoXslt[] = L"В запросе отсутствует XSLT-схема";
inline constexpr wchar_t kBadSignature[] = L"Подпись неверна";
inline constexpr wchar_t kComError[] = L"COM ERROR: ";
inline constexpr wchar_t kBrokenRequest[] = L"Не удалось разобрать текст запроса";

}  // namespace sb::host::reply
