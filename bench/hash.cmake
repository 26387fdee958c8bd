loomview_bench(hash_bench loomview_host PkgConfig::ARGON2)
