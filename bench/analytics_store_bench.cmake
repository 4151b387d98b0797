# The unified store against raw SQLite prepared inserts of the same rows into the same database
# file, the core logger from the logging call to the committed row, and the throttle decision
# against a mutex-guarded map, over Pushmend's tables exported as the program exports them.
kv_pkg_modules(SQLITE3_BENCH sqlite3)
target_link_libraries(${n} PRIVATE pushmend_xplugins analytics analytics_store analytics_corelogger platform_core PkgConfig::SQLITE3_BENCH)
kv_export_entry_points(${n})
