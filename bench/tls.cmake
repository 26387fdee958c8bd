loomview_bench(tls_bench loomview_transport OpenSSL::SSL OpenSSL::Crypto)
