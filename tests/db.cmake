# Store tests: SQLite layer, pool, connect + migrations, store operations.
zarnic_unit_test(db_sqlite_test LIBS zarnic_db)
zarnic_unit_test(db_pool_test LIBS zarnic_db)
zarnic_unit_test(db_connect_test LIBS zarnic_db)
zarnic_unit_test(db_store_test LIBS zarnic_db)
