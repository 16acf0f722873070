// The application framework's role in this program: the one application
// object and its initialisation.
#pragma once

#include <string>

#include "platform/module.h"

class CWinApp {
 public:
  // appName may be null (the patcher's object has no name).
  explicit CWinApp(const wchar_t* appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  const wchar_t* m_pszAppName;                   // null for no name
  platform::InstanceHandle m_hInstance = nullptr;  // set by AfxWinInit
  std::wstring m_strCmdLine;                     // set by AfxWinInit
  int m_nCmdShow = 0;                            // set by AfxWinInit
  std::wstring m_strModulePath;                  // the executable's full path
};

// The application object, or null before it is constructed.
CWinApp* AfxGetApp();

// Records the instance, command line and show command in the application
// object and finds the executable's full path. Nonzero on success; 0 when
// there is no application object or the executable's path can't be obtained.
int AfxWinInit(platform::InstanceHandle instance, platform::InstanceHandle prevInstance,
               const wchar_t* cmdLine, int cmdShow);
