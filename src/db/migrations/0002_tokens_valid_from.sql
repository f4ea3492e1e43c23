-- Earliest issued-at time (iat) accepted for a user's tokens.
--
-- A signed token cannot be withdrawn once issued, so a client whose broker
-- session is cut when a relationship is revoked could reconnect at once with
-- its old token and its stale topic permissions. Every forced disconnect
-- therefore sets the affected user's tokens_valid_from to the current time,
-- and the broker's connect check refuses any token whose iat is below it,
-- which forces the client through a fresh challenge-response login and hence
-- a token with current topics.
--
-- The default 0 keeps all existing tokens valid until the first forced
-- disconnect, and the column is NOT NULL so that the check is a plain
-- integer comparison.

ALTER TABLE users ADD COLUMN tokens_valid_from INTEGER NOT NULL DEFAULT 0;
