# The program's embedded resources by id. 101 is the icon; 102 the main page;
# 103..116 the page's assets as the router serves them under /assets/.
kv_resource(101 resources/kelvaris.svg)
kv_resource(102 assets/main/index.html)
