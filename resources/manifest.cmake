# The program's embedded resources by id. 101 is the icon; the page and its
# assets (102..119) are declared by assets/CMakeLists.txt.
kv_resource(101 resources/kelvaris.svg)
