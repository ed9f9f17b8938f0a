; Installer for gen_kestrix.dll. It finds the player's folder (or asks for it), copies the plugin
; into that folder's Plugins folder and registers an uninstaller that removes exactly what it
; installed: the plugin, the uninstaller itself and its entry under Add or Remove Programs.
;
; The player's folder, in this order: the folder given with /D=, the default value of
; HKCU\Software\Winamp, the folder of the UninstallString of
; HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Winamp (both written by the player's
; own installer), then "Program Files\Winamp". A folder counts only when it holds winamp.exe.
;
; Built by the `installer` target:
;   makensis -DVERSION=<version> -DPLUGIN_DLL=<path of gen_kestrix.dll> -DOUTFILE=<setup.exe> gen_kestrix.nsi
; Silent use: setup.exe /S [/D=C:\path\to\Winamp]; uninstall_gen_kestrix.exe /S.
; Exit code 0 on success, 2 when the install was abandoned (no player folder, player running).

Unicode true

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!ifndef VERSION | PLUGIN_DLL | OUTFILE
  !error "define VERSION, PLUGIN_DLL and OUTFILE on the makensis command line"
!endif

!define PLAYER_CLASS "Winamp v1.x"
!define PLAYER_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Winamp"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\gen_kestrix"
!define UNINSTALLER "uninstall_gen_kestrix.exe"

Name "gen_kestrix ${VERSION}"
OutFile "${OUTFILE}"
; Winamp usually lives under Program Files, and the uninstall entry goes to HKLM.
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "gen_kestrix"
VIAddVersionKey /LANG=1033 "FileDescription" "gen_kestrix ${VERSION} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 the gen_kestrix authors"

!define MUI_PAGE_HEADER_TEXT "Choose the Winamp folder"
!define MUI_PAGE_HEADER_SUBTEXT "gen_kestrix goes into the Plugins folder of Winamp."
!define MUI_DIRECTORYPAGE_TEXT_TOP "Setup installs the gen_kestrix plugin into the Plugins folder of Winamp.$\r$\n$\r$\nChoose the Winamp folder: the folder that holds winamp.exe. Install stays disabled until the folder holds it."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Winamp folder"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until the player is closed: a running player holds the plugin open. Abandons the
; install (or uninstall) when the user cancels, and at once when silent.
!macro DefineClosePlayer prefix
  Function ${prefix}ClosePlayer
    ${Do}
      FindWindow $0 "${PLAYER_CLASS}"
      ${IfThen} $0 == 0 ${|} ${ExitDo} ${|}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Winamp is running. Close it, then press Retry." /SD IDCANCEL IDRETRY retry
      Abort
      retry:
    ${Loop}
  FunctionEnd
!macroend
!insertmacro DefineClosePlayer ""
!insertmacro DefineClosePlayer "un."

; $0: a command line such as "C:\Program Files\Winamp\UninstWA.exe" (quoted or not).
; Leaves in $0 the folder of the program it names, or "" when there is none.
Function FolderOfCommand
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 1 $2
      ${If} $1 == '"'
      ${OrIf} $1 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $0 $0 $2
  ${EndIf}
  ${If} $0 != ""
    ${GetParent} $0 $0
  ${EndIf}
FunctionEnd

; Chooses the player's folder unless /D= gave one.
Function .onInit
  ${If} $INSTDIR != ""
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "Software\Winamp" ""
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\winamp.exe"
    StrCpy $INSTDIR $0
    Return
  ${EndIf}
  ReadRegStr $0 HKLM "${PLAYER_UNINSTALL_KEY}" "UninstallString"
  Call FolderOfCommand
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\winamp.exe"
    StrCpy $INSTDIR $0
    Return
  ${EndIf}
  StrCpy $INSTDIR "$PROGRAMFILES\Winamp"
FunctionEnd

; The directory page accepts only a folder that holds the player.
Function .onVerifyInstDir
  ${IfNot} ${FileExists} "$INSTDIR\winamp.exe"
    Abort
  ${EndIf}
FunctionEnd

Section "gen_kestrix"
  ; A silent install skips the directory page and its check.
  ${IfNot} ${FileExists} "$INSTDIR\winamp.exe"
    MessageBox MB_OK|MB_ICONSTOP "Winamp was not found in $INSTDIR. Run Setup again and choose the folder that holds winamp.exe." /SD IDOK
    Abort
  ${EndIf}
  Call ClosePlayer

  SetOutPath "$INSTDIR\Plugins"
  SetOverwrite on
  File "/oname=gen_kestrix.dll" "${PLUGIN_DLL}"
  WriteUninstaller "$INSTDIR\Plugins\${UNINSTALLER}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "gen_kestrix ${VERSION} (Winamp plugin)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the gen_kestrix authors"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\Plugins"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Plugins\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Plugins\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; $INSTDIR is the uninstaller's own folder, the player's Plugins folder. The Plugins folder
; itself belongs to the player and stays.
Section "Uninstall"
  Call un.ClosePlayer
  Delete "$INSTDIR\gen_kestrix.dll"
  Delete "$INSTDIR\${UNINSTALLER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
