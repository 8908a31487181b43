// Internals of the fetch module shared by its sources and its tests: the
// judgement of the answers to a pass of the HTTP(S) download, and of the
// passes of a download.
#pragma once

#include <curl/curl.h>

#include <cstddef>

// What the header callback needs to judge the answers of one pass.
struct UPDATE_HTTP_PASS_S {
    curl_off_t llResumeFrom;  // bytes already stored; 0 on the first pass
    long lStatus;             // status of the answer being read
    curl_off_t llRangeStart;  // first byte of its Content-Range, -1 for none
    bool bLocation;           // it names another place to go
};

// libcurl's header callback (user data: the pass). Sees every header line of
// every answer of a pass, redirects included. A resumed pass must go on where
// the stored part ends: its final answer is a 206 whose range starts there.
// Any other answer (a server that ignores the range and sends the whole file
// with 200, or another part of it) ends the pass, with a message, before a
// byte of its body is stored: the count returned is then 0.
size_t UPDATE_CurlHeader(char *pszData, size_t ulSize, size_t ulCount, void *pUser);

// How one pass of the download ended.
struct UPDATE_PASS_END_S {
    int iCurl;        // the transfer's result
    double dLength;   // the length the pass's answer announced; -1 for none
    double dSize;     // the bytes the pass received
};
// True when another pass asks for the rest: a pass that received bytes but
// not all it announced, ended by the low-speed limit, a reset connection or
// a body cut short.
bool UPDATE_NeedNextPass(const UPDATE_PASS_END_S &stPass);
// The length of the whole file once the last pass ended without a transfer
// error: the bytes stored before that pass and the length it announced (a
// resumed pass announces only the rest); -1 when it announced none.
double UPDATE_WholeLength(curl_off_t llStoredBefore, const UPDATE_PASS_END_S &stLast);

// The most a pass takes from the connection at once, and so the largest
// chunk that the 1 ms pause follows: the pause then costs a few percent at
// a gigabit instead of capping the download at 16 MB/s (libcurl's default
// of 16 KiB).
constexpr long UPDATE_DOWNLOAD_CHUNK = 512 * 1024;
