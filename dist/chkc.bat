@echo off
rem Sample chkc.bat: "Re-Calculate" on a list in Explorer (sumlark /@) runs it in the
rem list's folder. It writes the folder's list anew, with subdirectories: first into a
rem temporary file, and only when that run completed does it replace the list, so a
rem failed or broken run leaves the old list as it was.
rem Put it beside sumlark.exe (that folder on PATH) or into the folder of a list.
setlocal

rem The list: the folder's .zzz file (the last by name if there are several), else
rem files.zzz.
set list=files.zzz
for %%f in (*.zzz) do set list=%%f

set prog=sumlark.exe
if exist "%~dp0sumlark.exe" set prog=%~dp0sumlark.exe

rem Outside the folder, so the new list does not list itself. The old list is still
rem here while the new one is made, so the new list holds the old one's entry: a check
rem reports that one line as changed.
set new=%TEMP%\sumlark-%RANDOM%%RANDOM%.zzz
"%prog%" /c /s > "%new%"
rem The error count, or -1 / -7 for a folder that could not be read or a break.
if not "%errorlevel%"=="0" goto failed
move /y "%new%" "%list%" > nul
if errorlevel 1 goto failed
echo %list% recalculated.
exit /b 0

:failed
if exist "%new%" del "%new%"
echo %list% was NOT recalculated: errors while listing, or it could not be replaced.
exit /b 1
