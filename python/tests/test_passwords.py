# SPDX-License-Identifier: Apache-2.0
"""Passwords: login, wrong passwords with the attempts left, lock-out, roles."""

import logging
import warnings

import pytest

import udiskapi
from udiskapi import Role
from conftest import read_state

FACTORY = {
    Role.USER: b"user1234",
    Role.HIDE_R: b"hider123",
    Role.HIDE_RW: b"hiderw12",
    Role.ADMIN: b"admin123",
    Role.CONFIG: b"config12",
}
STORE = {Role.USER: "user", Role.HIDE_R: "hideR", Role.HIDE_RW: "hideRW", Role.ADMIN: "admin", Role.CONFIG: "config"}


def test_login_and_logout(dev, device_dir):
    dev.login("user1234")
    assert read_state(device_dir)["session"]["loggedIn"] is True
    dev.logout()
    assert read_state(device_dir)["session"]["loggedIn"] is False


@pytest.mark.parametrize("role", list(Role))
def test_wrong_passwords_count_down_then_lock_out(dev, device_dir, role):
    for left in (4, 3, 2, 1):
        with pytest.raises(udiskapi.WrongPassword) as caught:
            dev.present_password(role, b"wrong-one")
        assert caught.value.attempts_left == left
        assert caught.value.code == left
    with pytest.raises(udiskapi.LockedOut) as caught:
        dev.present_password(role, b"wrong-one")
    assert caught.value.code == -5
    # Locked: the right password is refused too.
    with pytest.raises(udiskapi.LockedOut):
        dev.present_password(role, FACTORY[role])
    assert read_state(device_dir)["access"]["passwords"][STORE[role]]["locked"] is True


def test_a_right_password_resets_the_count(dev):
    with pytest.raises(udiskapi.WrongPassword):
        dev.login(b"nope")
    dev.login(b"user1234")
    with pytest.raises(udiskapi.WrongPassword) as caught:
        dev.login(b"nope")
    assert caught.value.attempts_left == 4


@pytest.mark.parametrize(
    "password",
    [
        b"",
        "",
        b"u" * 256,  # would reach the library as length 0
        b"user1234" + b"x" * 249,  # 257 bytes: the library would take only its first byte
        b"u" + b"x" * 256,
    ],
)
def test_passwords_outside_1_to_255_bytes_are_refused_before_sending(dev, device_dir, password):
    with pytest.raises(udiskapi.InvalidArgument):
        dev.login(password)
    store = read_state(device_dir).get("access", {}).get("passwords", {}).get("user", {})
    assert store.get("attemptsLeft", 5) == 5
    assert read_state(device_dir).get("session", {}).get("loggedIn", False) is False


def test_a_password_of_255_bytes_is_used_whole(dev):
    long = bytes(range(1, 256))
    dev.change_password(b"user1234", long)
    with pytest.raises(udiskapi.WrongPassword):
        dev.login(long[:-1])
    dev.login(bytearray(long))


@pytest.mark.parametrize("role", list(Role))
def test_changing_each_role_s_password(dev, role):
    dev.change_password(FACTORY[role], "new-secret", role=role)
    with pytest.raises(udiskapi.WrongPassword):
        dev.present_password(role, FACTORY[role])
    dev.present_password(role.value, "new-secret")  # a role by its name works too
    with pytest.raises(udiskapi.WrongPassword):
        dev.change_password(b"not-it", b"other", role=role)


def test_login_needs_the_encrypted_partition(make_device):
    directory = make_device(partition={"flags": 2})
    with udiskapi.open(f"virtual:{directory}") as dev:
        with pytest.raises(udiskapi.NoPartition) as caught:
            dev.login("user1234")
    assert caught.value.code == -10


def test_a_refused_rescan_after_a_right_password_says_so(make_device):
    directory = make_device(faults=[{"disk": "update-properties", "action": "system", "error": 13}])
    with udiskapi.open(f"virtual:{directory}") as dev:
        with pytest.raises(udiskapi.RescanRefused) as caught:
            dev.login("user1234")
        assert isinstance(caught.value, udiskapi.TransferFailed)
        assert caught.value.system_error == "Permission denied"
        assert "accepted the password" in str(caught.value)
        with pytest.warns(udiskapi.RescanWarning, match="Permission denied"):
            dev.logout()


def test_a_refused_rescan_never_turns_a_wrong_password_into_a_login(make_device):
    directory = make_device(faults=[{"disk": "update-properties", "action": "system", "error": 13}])
    with udiskapi.open(f"virtual:{directory}") as dev:
        with pytest.raises(udiskapi.WrongPassword) as caught:
            dev.login("wrong")
    assert caught.value.attempts_left == 4


def test_a_failed_logout_is_not_a_warning(make_device):
    directory = make_device(faults=[{"sub": 10, "action": "system", "error": 5}])
    with udiskapi.open(f"virtual:{directory}") as dev:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(udiskapi.TransferFailed) as caught:
                dev.logout()
    assert not isinstance(caught.value, udiskapi.RescanRefused)


def test_passwords_never_appear_in_messages_or_the_trace(dev, caplog):
    udiskapi.set_trace(logging)
    secret = "s3cret-Passw0rd"
    with caplog.at_level(logging.DEBUG, logger="udiskapi"):
        with pytest.raises(udiskapi.WrongPassword) as caught:
            dev.login(secret)
        with pytest.raises(udiskapi.InvalidArgument) as too_long:
            dev.login(secret * 20)
    for text in (str(caught.value), repr(caught.value), str(too_long.value), caplog.text):
        assert secret not in text


def test_role_commands(dev, device_dir):
    dev.present_password(Role.HIDE_R, FACTORY[Role.HIDE_R])
    assert read_state(device_dir)["session"]["hiddenAccess"] == "read"
    dev.close_hidden(Role.HIDE_R)
    assert read_state(device_dir)["session"]["hiddenAccess"] == "closed"
    with pytest.raises(udiskapi.InvalidArgument):
        dev.close_hidden(Role.ADMIN)
    with pytest.raises(ValueError):
        dev.present_password("root", b"x")
    dev.finish_configuration()
    dev.start_sm1_update()
    dev.init_disk()
    state = read_state(device_dir)["access"]
    assert state["configured"] is True and state["sm1Updates"] == 1
