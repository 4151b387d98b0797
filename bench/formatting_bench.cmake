# The date and count texts under measurement, Glancewell's registry tables (exported, as the
# widget does) for the localisation sockets, and ICU, the peer they format with.
kv_pkg_modules(ICU icu-uc icu-i18n)
target_link_libraries(${n} PRIVATE widgetsupport_formatting glancewell_xplugins PkgConfig::ICU)
kv_export_entry_points(${n})
