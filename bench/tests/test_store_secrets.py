"""A PostgreSQL store's password in no message, whatever characters it
holds and however it is written in the URL: read as libpq reads it, and
shown from what libpq read, never from the text typed. Against the tests'
own server (tests/test_store.py), each password a role of its own."""

import contextlib
import io
import unittest
import urllib.parse

from qlistcompare import cli
from qlistcompare.files import store
from tests import test_store
from tests.test_store import AFTER
from tests.test_trust import call

# Two marks no path, host or message holds by chance (temporary names are
# lower case): a piece of either in a message is the password leaking.
MARKS = ("Zq9", "Xw7")
PASSWORDS = tuple(f"{MARKS[0]}{c}{MARKS[1]}" for c in " /?#@%:&=+") + (MARKS[0] + MARKS[1],)


class PasswordsAreInNoMessage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = test_store.server()
        cls.roles = {}
        import psycopg
        from psycopg import sql

        with psycopg.connect(cls.server.url(), autocommit=True) as connection:
            for number, password in enumerate(PASSWORDS):
                role = f"marked{number}"
                connection.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                    sql.Identifier(role), sql.Literal(password)))
                connection.execute(sql.SQL("CREATE DATABASE {} OWNER {}").format(
                    sql.Identifier(role), sql.Identifier(role)))
                cls.roles[password] = role

    def url(self, password, spelt):
        role = self.roles[password]
        host = "host=" + urllib.parse.quote(self.server.data, safe="")
        if spelt == "query":
            # The client key's password too, which a socket never asks for.
            encoded = urllib.parse.quote(password, safe="")
            return (f"postgresql:///{role}?user={role}&password={encoded}&{host}"
                    f"&sslpassword={encoded}")
        written = urllib.parse.quote(password, safe="") if spelt == "encoded" else password
        return f"postgresql://{role}:{written}@/{role}?{host}"

    def assertUnmarked(self, text):
        for mark in MARKS:
            self.assertNotIn(mark, text)

    def test_a_password_written_percent_encoded_or_in_the_query_works_and_is_masked(self):
        for password in PASSWORDS:
            for spelt in ("encoded", "query"):
                with self.subTest(password=password, spelt=spelt):
                    url = self.url(password, spelt)
                    status, out, err = call(["store", "import", AFTER, "--store", url])
                    self.assertEqual(status, 0, err)
                    self.assertIn(f"kept in the store postgresql://{self.roles[password]}:"
                                  f"{store.MASK}@", err)
                    self.assertUnmarked(out + err)
                    with store.open_store(url, write=False) as opened:
                        self.assertUnmarked(opened.where)
                        self.assertEqual(len(opened.sessions()), 1)

    def test_a_password_written_as_typed_is_masked_or_refused_unshown(self):
        for password in PASSWORDS:
            with self.subTest(password=password):
                url = self.url(password, "typed")
                for argv in (["store", "list", "--store", url],
                             ["history", "--store", url],
                             ["store", "import", AFTER, "--store", url]):
                    status, out, err = call(argv)
                    self.assertUnmarked(out + err)
                    self.assertNotIn("Traceback", err)
                with contextlib.redirect_stderr(io.StringIO()) as said, \
                        contextlib.suppress(SystemExit):
                    cli.arguments(["run", "--store", url])
                self.assertUnmarked(said.getvalue())
                self.assertUnmarked(store.masked(url))

    def test_a_wrong_or_unreachable_password_is_masked_in_the_failure(self):
        for password in PASSWORDS:
            with self.subTest(password=password):
                role = self.roles[password]
                quoted = urllib.parse.quote(password, safe="")
                for url in (f"postgresql://{role}:{quoted}@/{role}?host="
                            + urllib.parse.quote(self.server.folder + "/none", safe=""),
                            self.url(password, "encoded").replace(f"/{role}?", "/elsewhere?")):
                    with self.assertRaises(store.StoreError) as refused:
                        store.open_store(url)
                    self.assertUnmarked(str(refused.exception))
                    self.assertNotIn("\n", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
