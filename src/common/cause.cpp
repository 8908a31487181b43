// The run's first cause.
#include "common/cause.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex g_causeMutex;
UPDATE_CAUSE_S g_stCause;

}  // namespace

UPDATE_CAUSE_S UPDATE_MakeCause(UPDATE_CAUSE_KEY_E eKey, std::initializer_list<const char *> params)
{
    const UPDATE_CAUSE_ROW_S &stRow = g_astCauseRows[eKey];
    UPDATE_CAUSE_S stCause;
    stCause.key = stRow.pszKey;
    const std::string names = stRow.pszParams;
    const char *const *pValue = params.begin();
    for (size_t ulAt = 0; ulAt < names.size() && pValue != params.end(); ++pValue) {
        size_t ulEnd = names.find(' ', ulAt);
        ulEnd = ulEnd == std::string::npos ? names.size() : ulEnd;
        stCause.params.emplace_back(names.substr(ulAt, ulEnd - ulAt), *pValue);
        ulAt = ulEnd + 1;
    }
    for (const char *p = stRow.pszText; *p != '\0'; ++p) {
        const char *pszEnd = *p == '{' ? strchr(p, '}') : nullptr;
        if (pszEnd == nullptr) {
            stCause.text += *p;
            continue;
        }
        const std::string name(p + 1, pszEnd);
        for (const auto &param : stCause.params) {
            if (param.first == name) {
                stCause.text += param.second;
            }
        }
        p = pszEnd;
    }
    return stCause;
}

int UPDATE_Fail(int iCode, UPDATE_CAUSE_KEY_E eKey, std::initializer_list<const char *> params)
{
    UPDATE_KeepCause(UPDATE_MakeCause(eKey, params));
    return iCode;
}

void UPDATE_KeepCause(const UPDATE_CAUSE_S &stCause)
{
    std::lock_guard<std::mutex> lock(g_causeMutex);
    if (g_stCause.key.empty()) {
        g_stCause = stCause;
    }
}

UPDATE_CAUSE_S UPDATE_FirstCause()
{
    std::lock_guard<std::mutex> lock(g_causeMutex);
    return g_stCause;
}

void UPDATE_ClearCause()
{
    std::lock_guard<std::mutex> lock(g_causeMutex);
    g_stCause = UPDATE_CAUSE_S();
}
