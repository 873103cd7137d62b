@echo off
rem Sample chkc.bat: "Re-Calculate" on a list in Explorer (sumlark /@) runs it in the
rem list's folder. It writes the folder's list anew, with subdirectories, so that a check
rem right after it finds every file ok; a failed or broken run leaves the old list.
rem Put it beside sumlark.exe, where the zip has it and /@ finds it with no PATH
rem needed, or into the folder of a list, which /@ looks in first.
setlocal

rem The list: the folder's .zzz file (the last by name if there are several), else
rem files.zzz.
set list=files.zzz
for %%f in (*.zzz) do set list=%%f

set prog=sumlark.exe
if exist "%~dp0sumlark.exe" set prog=%~dp0sumlark.exe

rem Both lists stay outside the folder while it is listed: the new one so that it does
rem not list itself, the old one so that the new list holds no entry of it (a check
rem would find that entry changed as soon as the new list takes its place).
set old=%TEMP%\sumlark-%RANDOM%%RANDOM%.old
set new=%TEMP%\sumlark-%RANDOM%%RANDOM%.zzz
if not exist "%list%" goto calculate
move /y "%list%" "%old%" > nul
if errorlevel 1 goto unmoved

:calculate
"%prog%" /c /s > "%new%"
rem The error count, or -1 / -7 for a folder that could not be read or a break.
if not "%errorlevel%"=="0" goto failed
move /y "%new%" "%list%" > nul
if errorlevel 1 goto failed
if exist "%old%" del "%old%"
echo %list% recalculated.
exit /b 0

:failed
if exist "%new%" del "%new%"
if exist "%old%" move /y "%old%" "%list%" > nul
echo %list% was NOT recalculated: errors while listing, or it could not be replaced.
exit /b 1

:unmoved
echo %list% was NOT recalculated: it could not be moved aside while the folder is listed.
exit /b 1
