/*
 * Constructing a CWinApp registers it in one global pointer, through which AfxWinInit later stores
 * the startup values.
 */
#include "app/framework.h"

namespace {
CWinApp* g_pApp = nullptr;
}  // namespace

CWinApp::CWinApp(const wchar_t* appName) : m_pszAppName(appName) { g_pApp = this; }

CWinApp::~CWinApp() {
  // If a later object has taken over the pointer, destroying this one leaves that registration
  // intact.
  if (g_pApp == this) g_pApp = nullptr;
}

CWinApp* AfxGetApp() { return g_pApp; }

int AfxWinInit(platform::InstanceHandle instance, platform::InstanceHandle /*prevInstance*/,
               const wchar_t* cmdLine, int cmdShow) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 0;
  app->m_hInstance = instance;
  app->m_strCmdLine = cmdLine != nullptr ? cmdLine : L"";
  app->m_nCmdShow = cmdShow;
  return platform::GetModuleFileNameW(instance, &app->m_strModulePath) ? 1 : 0;
}
