#!/usr/bin/env python3
"""Writes the application's alert catalogue (Contents/Resources/en.lproj/Alerts.plist) and the
bundle's information dictionary (Contents/Info.plist) twice: into the test bundle here and into
app/bundle, which the build copies into the bundle it assembles. The catalogue's texts are kept
here; run this after changing them."""
import os
import plistlib

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = [os.path.join(HERE, "Brindlewick.app", "Contents"),
           os.path.join(HERE, "..", "..", "app", "bundle", "Contents")]

WARN, INFO, CRIT = 0, 1, 2
OK = "OK"
QUIT_FLAG = 1

# Alerts that report an exception get: ::1 "", ::2 the disk, ::3 the codes text, ::4 the name.
def reported(message, info, style=WARN, flags=0):
    entry = {"Message": message, "Info": info + " (::3)", "Style": style, "DefaultButton": OK}
    if flags:
        entry["Flags"] = flags
    return entry

def shown(message, info="", style=WARN, default=OK, alternate=None, other=None):
    entry = {"Message": message, "Style": style, "DefaultButton": default}
    if info:
        entry["Info"] = info
    if alternate:
        entry["AlternateButton"] = alternate
    if other:
        entry["OtherButton"] = other
    return entry

ALERTS = {
    1000: reported("::4 ran into an unexpected problem.", "The last operation did not finish. Disk: ::2", CRIT),
    1001: reported("::4 could not find one of its parts.", "Reinstall ::4 and try again."),
    1002: reported("::4 could not read one of its resources.", "Reinstall ::4 and try again."),
    1003: reported("The requested service is not available.", "::4 could not carry out the request."),
    2000: reported("::4 could not start.", "A part of the system it needs did not answer.", CRIT),
    2002: reported("The disk ::2 could not be examined.", "Its partition information could not be read."),
    2003: reported("The disk ::2 could not be opened.", "Another program may be using it."),
    2004: reported("The disk ::2 is no longer available.", "It was removed or ejected while in use."),
    2005: reported("The disk ::2 does not hold an HFS or HFS Plus volume.", "Only HFS and HFS Plus volumes can be rebuilt."),
    2006: reported("An input/output error occurred on ::2.", "The disk may be failing. Copy what you can to another disk first.", CRIT),
    2007: reported("The volume ::2 could not be unmounted.", "Quit the programs using files on it and try again."),
    2008: reported("::4 ran out of memory.", "Quit other programs and try again.", CRIT),
    2009: reported("The directory of ::2 could not be examined.", "Its nodes could not be read."),
    2010: reported("No directory could be built for ::2.", "Too little of the old directory could be salvaged."),
    2011: reported("The new directory of ::2 could not be verified.", "Nothing was written to the disk."),
    2012: reported("The file chosen cannot be used.", "Choose a disk image of at most ::3 GB."),
    2013: reported("The rebuild service stopped answering.", "::4 lost the link to its rebuild service."),
    2014: reported("The preview of ::2 could not be shown.", "The rebuilt directory was kept in memory."),
    2015: reported("The preview disk of ::2 could not be started.", "The preview service refused the request."),
    2016: reported("The new directory could not be written to ::2.", "The original directory is unchanged."),
    2017: reported("The volume ::2 could not be mounted.", "::4 tried to mount it after the rebuild."),
    2018: reported("The disk ::2 is in use.", "Another program holds it open."),
    2019: reported("::4 could not watch for disks.", "Disks attached from now on may not appear.", CRIT),
    2020: reported("The report for ::2 could not be saved.", "Check the destination and try again."),
    2021: reported("The disk ::2 is write-protected.", "Unlock the disk and try again."),
    2022: reported("A directory tree of ::2 is damaged beyond use.", "The tree's header or nodes could not be read."),
    2023: reported("The volume information of ::2 could not be rebuilt.", "The volume header is damaged."),
    2024: reported("::4 is already running.", "Only one copy of ::4 can run at a time. This copy quits.", CRIT, QUIT_FLAG),
    2026: reported("Writing the directory of ::2 failed.", "An input/output error occurred while writing."),
    2027: reported("There is not enough free space on ::2.", "The rebuilt directory needs more room than the volume has."),
    2028: reported("The rebuilt directory of ::2 could not be prepared.", "Nothing was written to the disk."),
    2029: reported("The preview of ::2 could not be stopped.", "Eject the preview disk and try again."),
    2030: reported("The rebuild of ::2 could not be finished.", "The original directory is unchanged."),
    2031: reported("::4 could not talk to its rebuild service.", "Quit ::4 and open it again."),
    2032: reported("The hardware monitor could not be started.", "Automatic hardware checks are off for now."),
    2033: reported("::4 ran into an internal error.", "The last operation did not finish."),
    2034: reported("The preview component was not approved.", "Allow it in the system settings and try again."),
    2035: reported("The preview component could not be loaded.", "Restart the computer and try again."),
    2036: reported("The directory listing of ::2 could not be written.", "Check the destination and try again."),
    2037: reported("The directory listing of ::2 is too large.", "Choose a smaller folder."),
    2038: reported("The rebuild service refused a request.", "::4 and its service do not match. Reinstall ::4."),
    2039: reported("The rebuild service is busy.", "Wait until it has finished and try again."),
    2040: reported("The disk image could not be attached.", "The file may be damaged or of a kind ::4 cannot use."),
    2041: reported("The disk image could not be detached.", "Quit the programs using it and try again."),
    2043: reported("The disk image is encrypted.", "Unlock it and try again."),
    2044: reported("::4 cannot work on the volume it runs from.", "Start ::4 from another disk."),
    2046: reported("The partition map of ::2 could not be read.", "The disk may be failing."),
    2047: reported("The partition map of ::2 could not be repaired.", "The original map is unchanged."),
    2049: reported("::4 could not start its services.", "The administrator's rights are needed.", CRIT),
    2050: reported("Journaling could not be turned off on ::2.", "The volume is still in use."),
    2051: reported("The rebuild service ended unexpectedly.", "::4 will start it again."),
    2052: reported("The preview service is of another version.", "Reinstall ::4."),
    2053: reported("The volume ::2 is locked.", "Unlock it and try again."),
    2054: reported("The preview disk of ::2 did not appear.", "Try the rebuild again."),
    2055: reported("The directory of ::2 could not be compared.", "The comparison was skipped."),
    2056: reported("The directory of ::2 could not be listed.", "The listing was not written."),
    2057: reported("::4 could not reach a disk service.", "Try again later."),
    2058: reported("The volume ::4 runs from must honour ownership.", "Turn ownership on for that volume."),
    2060: reported("The directory builder stopped on ::2.", "Too many records were damaged."),
    2062: reported("The preview of ::2 is no longer available.", "Its disk was removed."),
    2063: reported("The disk image could not be prepared.", "The image may be damaged."),
    2064: reported("The disk image could not be unlocked.", "The password was not accepted."),
    2066: reported("The wrapper volume of ::2 could not be rebuilt.", "Its HFS wrapper is damaged."),
    2069: reported("The volume ::2 could not be checked afterwards.", "Check it with the disk utility."),
    2070: reported("The rebuild service could not be found.", "Reinstall ::4."),
    2071: reported("The file tests service could not be found.", "Reinstall ::4."),
    2072: reported("::4 could not start its hardware monitoring service.",
                   "The service opens its port in this user's runtime folder, and none could be prepared. Log in "
                   "through a desktop session (or set XDG_RUNTIME_DIR to a folder only you can open), then open ::4 "
                   "again. Automatic hardware checks are off until then."),
    2505: reported("The disk ::2 cannot be rebuilt.", "::4 cannot rebuild this kind of disk."),
    2067: shown("The disk could not be ejected.", "Quit the programs using it, then try again. (Error ::3.)"),
    2068: shown("The volume could not be ::1.", "Quit the programs using it, then try again. (Error ::3.)"),
    2501: shown("The preview disk could not be stopped.", "Another try follows."),
    2503: shown("The rebuild of ::1 is finished.", "The new directory was written and the volume is mounted again.", INFO),
    2508: shown("Replace the directory of ::1?", "No safe copy of the original directory exists. The new directory replaces it for good.",
               CRIT, "Replace", "Cancel"),
    2509: shown("The rebuild of ::1 is finished. Save its report?",
                "The new directory was written. The report has not been saved and is closed now.", INFO,
                "Save", "Don't Save"),
    2510: shown("The rebuilt directory of ::1 shows no items.", "Replace the original directory anyway?", WARN,
               "Replace", "Don't Replace"),
    2511: shown("::1 could not be mounted after the rebuild.", "Check it with the disk utility."),
    2513: shown("Mount ::1?", "The volume is not mounted.", INFO, "Mount", "Cancel"),
    2514: shown("Unmount ::1?", "Files on it cannot be used while it is unmounted.", INFO, "Unmount", "Cancel"),
    2515: shown("Eject ::1?", "The disk can be removed afterwards.", INFO, "Eject", "Cancel"),
    2516: shown("The preview disk was left locked.", "::4 unlocked and mounted it again."),
    2517: shown("The preview disk was left locked.", "::4 unlocked it."),
    2518: shown("Eject ::1?", "Its ::2 volumes will be unmounted: ::3.", INFO, "Eject", "Cancel"),
    2520: shown("Choose a disk image.", "Only disk images can be rebuilt this way.", INFO),
    2530: shown("Repair the partition map of ::1?",
                "Its main GUID partition map is damaged and a sound backup copy is at the end of the disk. "
                "Repair rewrites the main map from that copy.", CRIT, "Later", "Repair"),
    2531: shown("The partition map of ::1 was repaired.", "Its main map was rewritten from the backup copy.", INFO),
    2532: shown("The partition map of ::1 could not be repaired.", "Error ::3."),
    2533: shown("Many folder links of ::1 need repair.", "Replace the directory to repair them.", INFO),
    3501: shown("The mail settings are incomplete.", "Fill in every field marked as needed."),
    3502: shown("The test message was sent.", "", INFO),
    3504: shown("The test message could not be sent.", "The mail server answered: ::1"),
}

def write(contents):
    lproj = os.path.join(contents, "Resources", "en.lproj")
    os.makedirs(lproj, exist_ok=True)
    with open(os.path.join(lproj, "Alerts.plist"), "wb") as f:
        plistlib.dump({str(k): v for k, v in sorted(ALERTS.items())}, f, fmt=plistlib.FMT_XML)
    info = {
        "CFBundleName": "Brindlewick",
        "CFBundleIdentifier": "com.zarvex.Brindlewick",
        "CFBundleShortVersionString": "5.0",
        "CFBundleSignature": "BKrX",
        "CFBundlePackageType": "APPL",
        "CFBundleExecutable": "Brindlewick",
    }
    # Keys added to a bundle's dictionary by hand (its web addresses) are kept.
    path = os.path.join(contents, "Info.plist")
    if os.path.exists(path):
        with open(path, "rb") as f:
            kept = plistlib.load(f)
        kept.update(info)
        info = kept
    with open(path, "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_XML)

def main():
    for contents in TARGETS:
        write(contents)

if __name__ == "__main__":
    main()
