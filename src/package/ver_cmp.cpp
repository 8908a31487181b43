// ver_cmp: the version string grammar and the comparison of an image version
// with the device's.
#include <cstring>
#include <string>

#include "common/log.h"
#include "package/package.h"

namespace {

constexpr size_t TYPE_LEN = 5;
constexpr size_t VALUE_LEN = 9;

// The release letter's order digit, or 0 for a letter outside the grammar.
char OrderDigit(char cLetter)
{
    switch (cLetter) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return 0;
    }
}

// A version string read as if it were padded with NUL characters.
class PaddedText {
public:
    explicit PaddedText(const char *pszText) : m_pszText(pszText), m_ulLen(strlen(pszText)) {}
    char operator[](size_t ulPos) const { return ulPos < m_ulLen ? m_pszText[ulPos] : '\0'; }

private:
    const char *m_pszText;
    size_t m_ulLen;
};

// Copies ulCount characters from position ulFrom into the field; a position
// past the end keeps the field's '0'.
void Take(const PaddedText &text, size_t ulFrom, size_t ulCount, char *pszField)
{
    for (size_t i = 0; i < ulCount; ++i) {
        if (text[ulFrom + i] != '\0') {
            pszField[i] = text[ulFrom + i];
        }
    }
}

bool EndsInT(const char *pszVersion)
{
    size_t ulLen = strlen(pszVersion);
    return ulLen > 0 && pszVersion[ulLen - 1] == 'T';
}

}  // namespace

int ver_cmp_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piCFlag)
{
    memset(pszType, '0', TYPE_LEN);
    pszType[TYPE_LEN] = '\0';
    memset(pszValue, '0', VALUE_LEN);
    pszValue[VALUE_LEN] = '\0';
    *piCFlag = 0;

    PaddedText text(pszVersion);
    char cDigit = OrderDigit(text[0]);
    if (cDigit == 0) {
        return 0;
    }
    pszValue[0] = cDigit;
    Take(text, 1, 2, pszType);
    Take(text, 3, 2, pszValue + 1);

    size_t ulPos = 5;
    if (text[ulPos] == 'P') {
        Take(text, ulPos + 1, 2, pszValue + 3);
        ulPos += 3;
        if (text[ulPos] != '\0' && text[ulPos] != 'L' && text[ulPos] != 'C') {
            return 0;
        }
    }
    bool bAfterL = false;
    if (text[ulPos] == 'L') {
        Take(text, ulPos + 1, 2, pszValue + 5);
        ulPos += 3;
        bAfterL = true;
        if (text[ulPos] != '\0' && text[ulPos] != 'C') {
            return 0;
        }
    }
    if (text[ulPos] == 'C') {
        Take(text, ulPos + 1, 3, pszType + 2);
        Take(text, ulPos + 4, 2, pszValue + 7);
        *piCFlag = bAfterL ? 0 : 1;
        return 1;  // whatever follows the 'C' part is ignored
    }
    return text[ulPos] == '\0' ? 1 : 0;
}

namespace {

// The order of two versions of the grammar: 1 newer, 0 the same, -1 older or
// of another type, VER_INVALID when either is not a version.
constexpr int VER_INVALID = -2;

int Order(const char *pszImageVersion, const char *pszBoardVersion)
{
    char szImgType[TYPE_LEN + 1];
    char szImgValue[VALUE_LEN + 1];
    char szBoardType[TYPE_LEN + 1];
    char szBoardValue[VALUE_LEN + 1];
    int iImgC = 0;
    int iBoardC = 0;
    if (ver_cmp_Parse(pszImageVersion, szImgType, szImgValue, &iImgC) == 0) {
        UPDATE_LOG("Invalid img version %s", pszImageVersion);
        return VER_INVALID;
    }
    if (ver_cmp_Parse(pszBoardVersion, szBoardType, szBoardValue, &iBoardC) == 0) {
        UPDATE_LOG("Invalid board version %s", pszBoardVersion);
        return VER_INVALID;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)",
               pszImageVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType, szBoardValue, iBoardC);

    // Older devices (and a device whose version has a 'C' part the image
    // lacks) compare the type on characters 1-2 and the value without the
    // 'C' part.
    bool bNarrow = strcmp(szBoardValue, "41600") < 0 || (iImgC != iBoardC && iBoardC == 1);
    size_t ulTypeWidth = bNarrow ? 2 : TYPE_LEN;
    size_t ulValueWidth = bNarrow ? 7 : VALUE_LEN;
    if (strncmp(szImgType, szBoardType, ulTypeWidth) != 0) {
        return -1;
    }
    int iOrder = strncmp(szImgValue, szBoardValue, ulValueWidth);
    return iOrder > 0 ? 1 : (iOrder == 0 ? 0 : -1);
}

// A version without the 'T' that marks a test build of it.
std::string WithoutT(const char *pszVersion)
{
    std::string text(pszVersion);
    if (EndsInT(pszVersion)) {
        text.pop_back();
    }
    return text;
}

}  // namespace

int ver_cmp_Compare(const char *pszImageVersion, const char *pszBoardVersion)
{
    if (EndsInT(pszImageVersion) || EndsInT(pszBoardVersion)) {
        return 1;
    }
    const int iOrder = Order(pszImageVersion, pszBoardVersion);
    return iOrder == VER_INVALID ? 0 : iOrder;
}

int ver_cmp_CompareStrict(const char *pszImageVersion, const char *pszBoardVersion, int *piOrder)
{
    const int iOrder = Order(WithoutT(pszImageVersion).c_str(), WithoutT(pszBoardVersion).c_str());
    if (iOrder == VER_INVALID) {
        return -1;
    }
    *piOrder = iOrder;
    return 0;
}
