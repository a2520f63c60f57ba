#!/usr/bin/env python3
"""Writes builder/executable/system_dlls.inc: the modules that a stock Windows 10 or 11 has in its
system folder, which a packed program may import without packing them. Lower case, sorted, by
every extension Windows gives a DLL (printer and sound drivers .drv, ActiveX controls .ocx,
control panel items .cpl, codecs .acm, DirectShow filters .ax, telephony providers .tsp).

Where the names come from (the snapshots live in scripts/data/, so that this runs offline, in CI
and by hand alike):

  wine      wine8-system32.txt: the system32 folder of a new Debian 12 Wine 8 prefix. Wine
            rebuilds what Windows programs import, but it lacks many of Windows' modules and
            carries some that Windows does not have (its own, redistributables, third-party ones).
  catalogue windows-system32-dlls.txt: the names a public catalogue of Windows' built-in DLLs
            (the HijackLibs project's) places in %SYSTEM32% on Windows 10 and 11.
  mingw     mingw-w64-import-libs.txt: the DLL that each import library of Debian 12's MinGW-w64
            names, as objdump reads it from the library's .idata$7 sections (not guessed from the
            file name: libmincore.a alone names dozens). Many of these libraries were made from
            Windows XP and Server 2003 and name modules that Windows has since dropped, server
            roles and optional features: see NOT_ON_STOCK_WINDOWS.
  known     KNOWN below: modules that none of the above lists, each with why it is Windows'.

The rule: a name from any source, by a module's extension, that is not an API set, not Wine's
own (wine*), not a redistributable runtime (REDISTRIBUTABLE) and not in NOT_ON_STOCK_WINDOWS. API sets (api-ms-win-*,
ext-ms-*) are left to the builder's prefix test: Windows resolves every one itself.

System32 and SysWOW64 hold the 64-bit and 32-bit builds of the same modules, with the few
exceptions in ONLY_IN; each entry of the .inc says which folders have it.

    scripts/gen-system-dlls.py                 rewrite builder/executable/system_dlls.inc
    scripts/gen-system-dlls.py --check         exit 1 if the checked-in .inc is out of date
    scripts/gen-system-dlls.py --wine-system32 PREFIX/drive_c/windows/system32
    scripts/gen-system-dlls.py --mingw-lib /usr/x86_64-w64-mingw32/lib
                                               renew a snapshot first (then the .inc)
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "scripts", "data")
WINE = os.path.join(DATA, "wine8-system32.txt")
CATALOGUE = os.path.join(DATA, "windows-system32-dlls.txt")
MINGW = os.path.join(DATA, "mingw-w64-import-libs.txt")
OUTPUT = os.path.join(ROOT, "builder", "executable", "system_dlls.inc")

MODULE_EXTENSIONS = (".dll", ".drv", ".ocx", ".cpl", ".acm", ".ax", ".tsp")
API_SET = re.compile(r"^(api|ext)-ms-")

# What an installer brings, never Windows itself: Visual C++'s runtimes in every version (the
# C runtime, the standard library, C++/CLI, OpenMP, concurrency, C++ AMP, MFC, ATL; debug
# builds; the Store apps' _app builds), DirectX's redistributable extras (D3DX, the old
# d3dcompiler_NN, XInput 1.1-1.3, XAudio2 2.0-2.7, X3DAudio, XAPOFX, XACT) and MinGW's runtime.
# Windows' own look-alikes stay: msvcrt.dll and msvcrt20/40.dll, msvcp60.dll, msvcp_win.dll,
# msvcp110_win.dll, ucrtbase.dll, atl.dll, mfc42(u).dll, d3dcompiler_47.dll, XInput 1.4 and
# 9.1.0, XAudio2 2.8 and 2.9, d3dxof.dll (DirectX's .x file reader).
REDISTRIBUTABLE = re.compile(
    r"^(vcruntime\d|vccorlib\d|msvc[prm](7|8|9|1\d)\d*(?!.*_win\.dll)|msvcrtd\.|msvcp\d+d\.|ucrtbased\.|"
    r"concrt\d|vcomp(\d|\.)|vcamp\d|mfcm?(7|8|9|1\d)|atl\d|"
    r"d3dx\d|d3dcompiler(?!_47\.)|d3dcsx|xinput1_[123]\.|xaudio2_[0-7]\.|x3daudio|xapofx|xactengine|"
    r"libwinpthread-)")

# Modules that a source names but a stock Windows 10 or 11 does not have in its system folder
# (the only system folder a packed module's imports are looked up in), by why. Each must come
# from some source, so that a renewed snapshot shows what no longer needs saying.
NOT_ON_STOCK_WINDOWS_BY_REASON = [
    # Wine carries these for the programs that use them; Windows does not.
    ("third-party or driver-installed", "zlib1.dll wpcap.dll wnaspi32.dll capi2032.dll ctapi32.dll wintab32.dll "
     "vulkan-1.dll opencl.dll"),
    ("redistributed, not Windows': the Layer for Unicode (for Windows 9x), MSXML 4, SQL Server's OLE DB "
     "driver, VMware's tools", "unicows.dll msxml4.dll msoledbsql.dll hgfs.dll vmx_mode.dll"),
    # Windows has them, in folders that an import is never looked up in.
    ("in the Windows folder", "twain_32.dll"),
    ("under Common Files", "msado15.dll msadcs.dll oledb32.dll msdadiag.dll sqlxmlx.dll wab32.dll wabimp.dll vgx.dll"),
    ("in system32\\wbem", "cimwin32.dll mofd.dll wbemcore.dll wbemupgd.dll wmi2xml.dll wmisvc.dll"),
    ("printer drivers, in the spooler's driver folder", "ps5ui.dll pscript5.dll unidrv.dll unidrvui.dll uniplat.dll"),
    # Windows 3.x and 9x modules, and ones that Windows XP had and Vista or later dropped.
    ("Windows 3.x and 9x", "winnls32.dll msnet32.dll svrapi.dll wing32.dll"),
    ("dropped: MSXML 1 and 2, the card games' deck, Direct3D RM, DirectX for VB, DirectPlay 1, DirectSound3D "
     "hardware, OpenGL's MCD", "msxml.dll msxml2.dll cards.dll d3drm.dll dx8vb.dll dplay.dll dsound3d.dll "
     "mcd32.dll mcdsrv32.dll"),
    ("dropped: Outlook Express, HyperTerminal, the Briefcase, Internet Connection Wizard, XP's setup, logon and "
     "backup", "msoe.dll msoeacct.dll msoert2.dll oeimport.dll oemiglib.dll hypertrm.dll syncui.dll icwconn.dll "
     "icwdl.dll icwphbk.dll icwutil.dll inetcfg.dll isignup2.dll cnetcfg.dll icfgnt.dll autodial.dll msobdl.dll "
     "msobmain.dll ocmanage.dll ocmsn.dll ocsbs.dll netoc.dll ntoc.dll tsoc.dll zoneoc.dll comsetup.dll "
     "svcpack.dll sfcfiles.dll migism.dll miglibnt.dll msgina.dll wlnotify.dll sclgntfy.dll mll_hp.dll "
     "mll_mtf.dll mll_qic.dll sisbkup.dll ntmsapi.dll"),
    ("dropped: XP's services and tools (Alerter, Messenger, NetDDE, Protected Storage, Indexing Service, "
     "channels, scrap files, desktop cleanup, Agent, IPX, NetWare, ATM, Mac file services, old IPsec)",
     "alrsvc.dll msgsvc.dll nddenb32.dll pstorsvc.dll psbase.dll idq.dll webhits.dll cdfview.dll shscrap.dll "
     "fldrclnr.dll agentanm.dll adptif.dll ipxsap.dll nwprovau.dll wshatm.dll sfmapi.dll oakley.dll ipsecspd.dll "
     "regsvc.dll eventlog.dll hnetwiz.dll dimsntfy.dll dimsroam.dll apcups.dll atkctrs.dll rasmxs.dll rasser.dll "
     "rassapi.dll srchctls.dll jet500.dll"),
    ("XP's input method editors; today's live in the IME folder", "cintime.dll guitrn.dll htrn_jis.dll imedic.dll "
     "imejpcus.dll imeshare.dll imeskdic.dll imjp81k.dll imjputyc.dll imsinsnt.dll msir3jp.dll uniime.dll "
     "msgr3en.dll"),
    # Server roles and optional features, which a stock installation has not turned on.
    ("IIS (an optional feature), SMTP and NNTP", "admparse.dll admwprox.dll adsiisex.dll aqueue.dll asp.dll "
     "aspperf.dll coadmin.dll digest.dll exstrace.dll fcachdll.dll ftpctrs2.dll "
     "ftpmib.dll httpext.dll httpmib.dll httpodbc.dll iis.dll iisadmin.dll iiscfg.dll iisprov.dll iisrtl.dll "
     "iisui.dll iisutil.dll infoadmn.dll infocomm.dll infoctrs.dll isapitst.dll isatq.dll iscomlog.dll "
     "msw3prt.dll nntpapi.dll seo.dll smtpapi.dll smtpctrs.dll ssinc.dll strmfilt.dll subauth.dll urlauth.dll "
     "w3core.dll w3ctrs.dll w3dt.dll w3isapi.dll w3ssl.dll w3tp.dll wamreg.dll"),
    ("Message Queuing (an optional feature)", "mqad.dll mqcertui.dll mqdscli.dll mqise.dll mqperf.dll mqrt.dll "
     "mqrtdep.dll mqsec.dll mqupgrd.dll mqutil.dll msmqocm.dll"),
    ("Fax (an optional feature)", "fxscfgwz.dll fxsdrv.dll fxsocm.dll fxsperf.dll fxsroute.dll fxst30.dll "
     "fxsui.dll fxswzrd.dll winfax.dll"),
    ("Hyper-V, the Hypervisor Platform and containers (optional features)", "winhvemulation.dll "
     "winhvplatform.dll computecore.dll computenetwork.dll computestorage.dll"),
    ("server roles: RRAS, NPS, DHCP server, Deployment Services, SNMP's agents, Terminal Server licensing, "
     "SQL Server", "iashlpr.dll iaspolcy.dll iassam.dll iassvcs.dll dhcpsapi.dll rasrad.dll igmpagnt.dll "
     "mcastmib.dll iprtprio.dll lonsint.dll routetab.dll hostmib.dll lmmib2.dll tcpmib.dll snmpelea.dll "
     "wow64mib.dll wdsclient.dll wdscsl.dll wdsimage.dll wdstptc.dll wdsupgcompl.dll wdsutil.dll ntdsbcli.dll "
     "ntlsapi.dll lprhelp.dll opends60.dll"),
    ("Group Policy's editor, which the Home editions lack", "gpedit.dll"),
    # The rest of what only MinGW names (its libraries come from Windows XP and Server 2003): modules
    # that Windows 10 and 11 could not be shown to have. A packed program that imports one is warned;
    # that is the safer error, as a module Windows lacks fails the start.
    ("XP and Server 2003 modules not shown to be on Windows 10 and 11",
     "exports.dll exprfdll.dll ieakeng.dll aksclass.dll asycfilt.dll atrace.dll autodisc.dll batt.dll "
     "browser.dll cdm.dll cfgbkend.dll clb.dll console.dll corpol.dll cscdll.dll dmconfig.dll dmdskmgr.dll "
     "dmivcitf.dll dmutil.dll ds32gt.dll genericui.dll glmf32.dll hmmapi.dll htui.dll icaapi.dll ipmontr.dll "
     "iprtrmgr.dll irclass.dll log.dll loghours.dll mag_hook.dll mchgrcoi.dll mciole32.dll mmfutil.dll "
     "mmutilse.dll mobsync.dll mprui.dll msafd.dll mslbui.dll mtxex.dll mydocs.dll ncxp.dll ndisnpp.dll "
     "ntdtcsetup.dll ntlanui.dll odbc32gt.dll odbccr32.dll olecnv32.dll pautoenr.dll policman.dll profmap.dll "
     "proppage.dll qosname.dll rasctrs.dll rdpcfgex.dll rdpsnd.dll rdpwsx.dll rnr20.dll routemsg.dll "
     "rpcdiag.dll rpcref.dll scredir.dll script.dll senscfg.dll serwvdrv.dll setupqry.dll sigtab.dll skdll.dll "
     "snapin.dll srrstr.dll staxmem.dll streamci.dll synceng.dll sysinv.dll sysmod.dll tsd32.dll umandlg.dll "
     "unimdmat.dll upnpui.dll wlstore.dll wpd_ci.dll"),
]
NOT_ON_STOCK_WINDOWS = {name: reason for reason, names in NOT_ON_STOCK_WINDOWS_BY_REASON for name in names.split()}
assert len(NOT_ON_STOCK_WINDOWS) == sum(len(names.split()) for _, names in NOT_ON_STOCK_WINDOWS_BY_REASON), \
    "a name excluded twice"

# Modules of a stock Windows 10 and 11 that no source lists.
KNOWN = {
    "bcryptprimitives.dll": "Windows 8 and later: CNG's primitives, ProcessPrng (Rust's standard library)",
    "kernel.appcore.dll": "Windows 8.1 and later: the app model's process policies",
    "icuuc.dll": "Windows 10 1703 and later: ICU's common library",
    "icuin.dll": "Windows 10 1703 and later: ICU's internationalisation library",
    "icu.dll": "Windows 10 1903 and later: ICU's two libraries as one",
    "msvbvm60.dll": "Visual Basic 6's runtime, which Windows carries as its own (32-bit only)",
}

# The modules that only one of the two folders has; every other name is in both.
SYSTEM32, SYSWOW64 = 1, 2
ONLY_IN = {
    "wow64.dll": SYSTEM32,  # the WoW64 layer that runs 32-bit programs is 64-bit code
    "wow64cpu.dll": SYSTEM32,
    "wow64win.dll": SYSTEM32,
    "msvbvm60.dll": SYSWOW64,  # Visual Basic 6 made 32-bit programs only
}


def read_names(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def mingw_dlls(path):
    """The DLL names of the MinGW snapshot, each line 'libNAME.a DLL'."""
    return [line.split()[1] for line in read_names(path)]


def renew_wine(folder):
    names = sorted({n.lower() for n in os.listdir(folder) if n.lower().endswith(MODULE_EXTENSIONS)})
    header = [line for line in open(WINE, encoding="utf-8") if line.startswith("#")]
    with open(WINE, "w", encoding="utf-8") as f:
        f.writelines(header)
        f.writelines(name + "\n" for name in names)


def idata7_strings(library):
    """The NUL-separated strings of every .idata$7 section in an import library: the name of
    the DLL it imports from (the import descriptor's), and zeros elsewhere."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-s", "-j", ".idata$7", library],
                          capture_output=True, text=True, check=False).stdout
    data = bytearray()
    for line in dump.splitlines():
        row = re.match(r"^ [0-9a-f]{4,} ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if row:
            data += bytes.fromhex(row.group(1).replace(" ", ""))
        else:
            data += b"\0"  # a new member or section: no name runs on across it
    return {s.decode() for s in data.split(b"\0") if re.fullmatch(rb"[\x21-\x7e]+\.[A-Za-z0-9]+", s)}


def renew_mingw(folder):
    rows = []
    for library in sorted(os.listdir(folder)):
        if library.startswith("lib") and library.endswith(".a"):
            rows += [f"{library} {dll}" for dll in sorted(idata7_strings(os.path.join(folder, library)))]
    header = [line for line in open(MINGW, encoding="utf-8") if line.startswith("#")]
    with open(MINGW, "w", encoding="utf-8") as f:
        f.writelines(header)
        f.writelines(row + "\n" for row in rows)


def system_dlls():
    """{name: set of sources} for every name the rule takes."""
    sources = {
        "wine": read_names(WINE),
        "catalogue": read_names(CATALOGUE),
        "mingw": mingw_dlls(MINGW),
    }
    named = {}
    for source, names in sources.items():
        for name in names:
            named.setdefault(name.lower(), set()).add(source)
    for name in NOT_ON_STOCK_WINDOWS:
        if name not in named:
            sys.exit(f"gen-system-dlls: {name} is excluded but no source names it")
    for name in KNOWN:
        if name in named:
            sys.exit(f"gen-system-dlls: {name} is listed as known but {', '.join(sorted(named[name]))} names it")
        named[name] = {"known"}
    return {
        name: found
        for name, found in named.items()
        if name.endswith(MODULE_EXTENSIONS) and not API_SET.match(name) and not name.startswith("wine")
        and not REDISTRIBUTABLE.match(name) and name not in NOT_ON_STOCK_WINDOWS
    }


def render(dlls):
    folders = {SYSTEM32: "kSystem32", SYSWOW64: "kSysWow64", SYSTEM32 | SYSWOW64: "kBoth"}
    lines = [
        "// Generated by scripts/gen-system-dlls.py from scripts/data/; do not edit. The modules a stock",
        "// Windows 10 or 11 has in its system folders (less the redistributable runtimes, API sets and",
        "// what the generator's exclusions name), lower case, sorted; which folders have each, and",
        "// which sources name it.",
    ]
    for name in sorted(dlls):
        entry = f'{{"{name}", {folders[ONLY_IN.get(name, SYSTEM32 | SYSWOW64)]}}},'
        lines.append(f"{entry:<56}// {' '.join(sorted(dlls[name]))}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine-system32", metavar="DIR", help="renew the Wine snapshot from this folder")
    parser.add_argument("--mingw-lib", metavar="DIR", help="renew the MinGW-w64 snapshot from this folder")
    parser.add_argument("--check", action="store_true", help="compare with the checked-in .inc instead")
    args = parser.parse_args()
    if args.wine_system32:
        renew_wine(args.wine_system32)
    if args.mingw_lib:
        renew_mingw(args.mingw_lib)
    text = render(system_dlls())
    if args.check:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("gen-system-dlls: builder/executable/system_dlls.inc is out of date: "
                         "run scripts/gen-system-dlls.py")
        return
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
