-- The telephony of the end-to-end short messages, loaded by MsE2eTest once the server runs. Its
-- placeholders: @VADDR@ the SIP port's virtual address, @SIP_PORT@ and @TCP_PORT@ its UDP and TCP
-- ports. Plain SQL (no psql meta-commands): it goes to the server as one statement list.
-- A SIP port of its own (registrar on, digest credentials, TCP as well for the long text), bound to
-- fixture.sql's loopback address type, with port 1's media profile (the switch must know a port
-- before SIP-Ps can configure it). Stations S300 (user U300, "A") and S301 (U301, "B") on it, class
-- SIP, RESENDMSG on; SIP user 399 authenticates but names no station. A's messages go out through
-- the router "ms-out": "301" to U301. The port takes no message from a number without station.
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (@VADDR@, 'ms@VADDR@', -1, 13);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 1114112, @VADDR@, Id from NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback';
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select @VADDR@, Id from MEDIA_RTP_PROFILE where Name = 'e2e';
insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Tcp_Port, Registrar_Enable)
  values (@VADDR@, @SIP_PORT@, true, @TCP_PORT@, true);
insert into SIP_STACK_USERS (Type, Port, UserInfo) values (0, @VADDR@, '300'), (0, @VADDR@, '301'), (0, @VADDR@, '399');
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = @VADDR@ and Type = 0;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select s.Id, 0, md5(s.Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((s.Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port = @VADDR@;
insert into CCT_ROUTERS (Name, RouterType, DefaultDest_Type, DefaultDest_Id) values ('ms-out', 0, 1, 0);
insert into CCT_PROPERTIES (MsgOutDest_Type, MsgOutDest_Id, Flags_Msg_Repeat, MsgRepeatTimeout, MsgRepeatTryCount)
  select 8, Id, 2, 2000, 2 from CCT_ROUTERS where Name = 'ms-out';
insert into CCT_USERS (Name, InternalNumber, PropertiesId) select 'U300', '300', max(Id) from CCT_PROPERTIES;
insert into CCT_USERS (Name, InternalNumber, Flags_Store_Msg) values ('U301', '301', 2);
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '301', 0, 1, 3, u.Id, -1 from CCT_ROUTERS r, CCT_USERS u where r.Name = 'ms-out' and u.Name = 'U301';
insert into CCT_PORTS (Id, Pars_Flags_Call_Enable_No_Station) values (@VADDR@, 1);
-- A station's terminal on its port is its SIP user: a verified caller names its station by it, and
-- a delivery names the SIP user to send to.
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Owner_Order, Contact_Scheme,
                          Contact_PInfo, StationClass, ResendMsg)
  select 'S' || c.InternalNumber, c.Id, true, @VADDR@, s.Id, 0, 0, c.InternalNumber, 1, true
  from CCT_USERS c join SIP_STACK_USERS s on s.Port = @VADDR@ and s.UserInfo = c.InternalNumber
  where c.Name in ('U300', 'U301');
