# Writes the list of this build's own executables that the daemon trusts: one line per file,
# "<sha256>  <name>". Run as: cmake -DOUTPUT=<file> -DFILES="<a>;<b>" -P TrustList.cmake
set(lines "")
foreach(file IN LISTS FILES)
  file(SHA256 "${file}" digest)
  get_filename_component(name "${file}" NAME)
  string(APPEND lines "${digest}  ${name}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${lines}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
