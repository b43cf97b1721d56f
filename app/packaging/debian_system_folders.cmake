# Run by cpack after it wrote the package: the package keeps out of its list of files the folder
# /opt, which the system has (no package owns it) and which the package only installs into; else
# dpkg would count /opt as the package's and remove it with the package when nothing else lies in
# it. The package's preinst makes /opt on a system that lacks it. The package is the same
# otherwise: its control archive, and every other entry of its data archive with its owner,
# mode and time, stay as they are.
find_program(KESTROVA_AR ar REQUIRED)
find_program(KESTROVA_PYTHON python3 REQUIRED)
set(without_opt [=[
import gzip, sys, tarfile
source, target = sys.argv[1], sys.argv[2]
with tarfile.open(source, "r:gz") as old, gzip.GzipFile(target, "wb", mtime=0) as packed:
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
  if(NOT EXISTS "${scratch}/data.tar.gz" OR NOT EXISTS "${scratch}/control.tar.gz")
    message(FATAL_ERROR "${deb} is not made of debian-binary, control.tar.gz and data.tar.gz")
  endif()
  execute_process(COMMAND ${KESTROVA_PYTHON} -c "${without_opt}" data.tar.gz data-without-opt.tar.gz
                  WORKING_DIRECTORY "${scratch}" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${scratch}/data-without-opt.tar.gz" "${scratch}/data.tar.gz")
  file(REMOVE "${deb}")
  # The members in the order dpkg reads them.
  execute_process(COMMAND ${KESTROVA_AR} rcD "${deb}" debian-binary control.tar.gz data.tar.gz
                  WORKING_DIRECTORY "${scratch}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${scratch}")
endforeach()
