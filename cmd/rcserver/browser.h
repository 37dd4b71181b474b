#pragma once
// Opening a URL in the user's browser.
//
// The program named by the environment variable BROWSER when it is set and not empty, else
// "xdg-open", is started with the URL as its only argument, with standard input, output and error
// on /dev/null; nothing waits for it and its outcome is not looked at (a background thread reaps
// it). The URL may carry credentials: it is never logged.
//
// Thread-safety: may be called from any thread; SetBrowserOpener is for set-up and tests.
#include <functional>
#include <string>

namespace zorvex::rcserver {

using BrowserOpener = std::function<void(const std::string& url)>;

// Opens url with the current opener (the default described above).
void OpenBrowser(const std::string& url);

// Replaces the opener (an empty function restores the default); returns the previous one.
BrowserOpener SetBrowserOpener(BrowserOpener opener);

}  // namespace zorvex::rcserver
