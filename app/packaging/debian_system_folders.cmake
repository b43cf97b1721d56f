# Run by cpack after it wrote the package: the package keeps out of its list of files the folder
# /opt, which the system has (no package owns it) and which the package only installs into; else
# dpkg would count /opt as the package's and remove it with the package when nothing else lies in
# it. The package's preinst makes /opt on a system that lacks it. cpack leaves the data archive
# uncompressed (data.tar); this step writes it as data.tar.gz, compressed once at zlib's default
# level, without /opt. The package is the same otherwise: its control archive, and every other
# entry of its data archive with its owner, mode and time, in the same order, stay as they are.
# Runs the build's Python (CPACK_KESTROVA_PYTHON, set with the package's settings).
if(NOT CPACK_KESTROVA_PYTHON)
  message(FATAL_ERROR "the package's settings name no Python (CPACK_KESTROVA_PYTHON)")
endif()
find_program(KESTROVA_AR ar REQUIRED)
set(without_opt [=[
import gzip, sys, tarfile
source, target = sys.argv[1], sys.argv[2]
with tarfile.open(source, "r:") as old, gzip.GzipFile(target, "wb", compresslevel=6, mtime=0) as packed:
    with tarfile.open(fileobj=packed, mode="w", format=old.format) as new:
        for member in old:
            if member.name.rstrip("/") in ("./opt", "opt"):
                continue
            new.addfile(member, old.extractfile(member) if member.isfile() else None)
]=])
foreach(deb ${CPACK_PACKAGE_FILES})
  set(scratch "${deb}.parts")
  file(REMOVE_RECURSE "${scratch}")
  file(MAKE_DIRECTORY "${scratch}")
  execute_process(COMMAND ${KESTROVA_AR} x "${deb}" WORKING_DIRECTORY "${scratch}" COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS "${scratch}/data.tar" OR NOT EXISTS "${scratch}/control.tar.gz")
    message(FATAL_ERROR "${deb} is not made of debian-binary, control.tar.gz and data.tar")
  endif()
  execute_process(COMMAND ${CPACK_KESTROVA_PYTHON} -c "${without_opt}" data.tar data.tar.gz
                  WORKING_DIRECTORY "${scratch}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  # The members in the order dpkg reads them.
  execute_process(COMMAND ${KESTROVA_AR} rcD "${deb}" debian-binary control.tar.gz data.tar.gz
                  WORKING_DIRECTORY "${scratch}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${scratch}")
endforeach()
